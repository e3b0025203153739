// The network half of a chat turn: send the conversation to the local server
// as one streamed completion request and forward each piece of reply text to
// the page as soon as its line of the event stream is complete.
//
//     auto outcome = co_await relay(request, std::move(messages), tokens, signal);
//     // nothing: the final record was sent; else Context, Connection, Empty,
//     // Closed, or Stopped when a stop was seen at one of its waits.
//
// The relay runs in the turn's task on the executor of `signal` (the turn's
// strand): the network reads and the channel sends happen there, one after
// the other. Whatever the outcome, the connection is closed before it returns.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12 with Boost 1.74)

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <ossilan/base/result.h>
#include <ossilan/webapp/ipc.h>

#include "chat/messages.h"
#include "chat/reply_handle.h"
#include "chat/request.h"
#include "dispatch.h"

namespace ossilan::desktop::chat {

// One record on the token channel.
struct TokenEvent {
    std::string text;         // a piece of the reply; empty in the final record
    std::uint64_t index = 0;  // records sent before this one; the count in the final record
    bool done = false;        // true only in the final record

    friend bool operator==(const TokenEvent&, const TokenEvent&) = default;
};

// {"text":..,"index":..,"done":..} in that order.
nlohmann::ordered_json token_record(const TokenEvent& event);

// The request body: one compact JSON object, members in ascending byte order:
// "max_tokens" 1024, "messages", "model" "local", "seed" 42, "stream" true,
// "temperature" 0 (the integer).
std::string completion_body(const std::vector<Message>& messages);

// The reading of the event stream, one piece of the response body at a time.
// Lines are cut at line feeds only; a line is handled once it is complete.
class EventStream {
public:
    // Delivers one record; false when the channel refused it.
    using Send = std::function<bool(const TokenEvent&)>;
    enum class State { More, Finished };

    explicit EventStream(Send send) : send_(std::move(send)) {}

    // Appends `piece` and handles every complete line in it. Finished: the end
    // marker came and the final record was sent; nothing more is read. Errors:
    // Connection (a line not UTF-8, a payload not JSON or with an "error"
    // member), Empty (the end marker before any text), Closed (a record refused).
    [[nodiscard]] Result<State, ErrorName> feed(std::string_view piece);

    std::uint64_t count() const { return count_; }
    // Bytes looked at so far in the search for line ends: each byte fed is
    // looked at once.
    std::uint64_t scanned() const { return scanned_; }

private:
    Result<State, ErrorName> line(std::string_view raw);
    Result<State, ErrorName> finish();

    Send send_;
    std::string buffer_;  // bytes not yet taken as lines; never a line feed between feeds
    std::uint64_t count_ = 0;
    std::uint64_t scanned_ = 0;
};

// Unicode White_Space trimmed from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Sends the turn and reads its stream. Outcomes as above; Stopped when the abort
// flag of `signal` was raised at a wait.
boost::asio::awaitable<Result<void, ErrorName>> relay(PreparedRequest request,
                                                      std::vector<Message> messages,
                                                      webapp::Channel tokens, TurnSignal signal);

}  // namespace ossilan::desktop::chat
