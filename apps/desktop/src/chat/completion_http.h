// The HTTP half of a completion exchange, shared by the relay and its
// benchmark's floor so that both send and parse alike: the request as it is
// sent, and the parsing of a streamed body from the bytes that have arrived.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "chat/messages.h"
#include "chat/request.h"

namespace ossilan::desktop::chat {

// POST of `completion_body` to the server of `request`, with its bearer key.
boost::beast::http::request<boost::beast::http::string_body> completion_request(
    const PreparedRequest& request, const std::vector<Message>& messages);

// A response parser for a stream that may run as long as the server writes:
// its body has no size cap.
using StreamParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
void uncap_body(StreamParser& parser);

enum class BodyStep {
    NeedMore,  // everything that arrived is used; read more
    Ended,     // the body is complete
    Stopped,   // `on_data` asked to stop
    Broken,    // the body is malformed
};

// Parses the body from what `buffer` holds, as far as it goes, handing each
// run of body bytes (at most `piece.size()`) to `on_data`, which answers false
// to stop. A chunk header or trailer gives no run.
BodyStep parse_arrived(StreamParser& parser, boost::beast::flat_buffer& buffer, std::span<char> piece,
                       const std::function<bool(std::string_view)>& on_data);

}  // namespace ossilan::desktop::chat
