// A small blocking HTTP/1.1 client for talking to a local llama-server in
// tests and benchmarks: one request per connection ("Connection: close"), the
// whole answer read until the server closes, chunked bodies decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ossilan::e2e {

struct HttpResponse {
    int status = 0;
    std::string headers;  // the head after the status line, as received
    std::string body;     // decoded when the server sent it chunked
};

// POSTs `body` as JSON to http://127.0.0.1:<port><path>, with
// "Authorization: Bearer <key>" when a key is given. Nothing on connection
// failures, time-outs (each connect, read and write is bounded by `timeout`)
// and answers that are not HTTP.
std::optional<HttpResponse> post_json(std::uint16_t port, std::string_view path,
                                      std::string_view body,
                                      std::optional<std::string_view> bearer,
                                      std::chrono::milliseconds timeout);

// The readiness probe request of the program: a one-token chat completion.
inline constexpr std::string_view probe_body =
    R"({"model":"local","messages":[{"role":"user","content":"ping"}],"max_tokens":1})";

// True when `body` is an inference answer: it holds one of the marker keys.
bool has_inference_marker(std::string_view body);

}  // namespace ossilan::e2e
