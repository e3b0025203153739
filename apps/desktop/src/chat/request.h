// The request that a server start hands to a chat turn: where the local
// server listens and the key it wants. Not sent yet; the relay adds the body.
//
//     PreparedRequest request = OSSILAN_TRY(prepare_request(supervisor));
//     request.url();   // "http://127.0.0.1:<port>/v1/chat/completions"
//
// Each request carries its own client settings: the relay opens a new
// connection for it straight to the loopback address (no proxy, redirects not
// followed), and every wait for data from the server is bounded by
// `read_timeout`; the exchange as a whole has no limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ossilan::desktop::chat {

inline constexpr std::string_view completion_path = "/v1/chat/completions";
inline constexpr std::chrono::milliseconds default_read_timeout = std::chrono::seconds(90);

struct PreparedRequest {
    std::uint16_t port = 0;
    std::string api_key;  // the server's bearer key
    std::chrono::milliseconds read_timeout = default_read_timeout;

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(completion_path);
    }
    std::string authorization() const { return "Bearer " + api_key; }
};

}  // namespace ossilan::desktop::chat
