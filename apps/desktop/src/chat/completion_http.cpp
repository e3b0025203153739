/*
 * Builds the HTTP POST that carries a completion request to the local server, and parses the
 * streamed response body from whatever bytes have arrived. The caller uncaps the parser's body
 * limit before reading the head. After each socket read it calls parse_arrived until that reports
 * an end, a stop or a break.
 */
#include "chat/completion_http.h"

#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/http/error.hpp>

#include "chat/relay.h"

namespace ossilan::desktop::chat {

namespace http = boost::beast::http;

http::request<http::string_body> completion_request(const PreparedRequest& request,
                                                    const std::vector<Message>& messages) {
    http::request<http::string_body> out{http::verb::post, std::string(completion_path), 11};
    out.set(http::field::host, "127.0.0.1:" + std::to_string(request.port));
    out.set(http::field::authorization, request.authorization());
    out.set(http::field::content_type, "application/json");
    out.body() = completion_body(messages);
    out.prepare_payload();
    return out;
}

void uncap_body(StreamParser& parser) {
    // (Boost 1.74 reads `boost::none` here as a limit below every length, so
    // any Content-Length would fail while the head is read.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

BodyStep parse_arrived(StreamParser& parser, boost::beast::flat_buffer& buffer, std::span<char> piece,
                       const std::function<bool(std::string_view)>& on_data) {
    boost::beast::error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
        // Each pass points the buffer body at the whole of piece again; the size left after put
        // gives the bytes received, e.g. 16384 given and 16000 left means 384 arrived.
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) break;
        // need_buffer only means piece filled up: its run is handed on and the loop goes round
        // with a fresh piece.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return BodyStep::Broken;
        const std::size_t received = piece.size() - parser.get().body().size;
        if (received > 0) {
            if (!on_data(std::string_view(piece.data(), received))) return BodyStep::Stopped;
        } else if (used == 0) {
            // Nothing used and nothing produced: the parser cannot advance on what is buffered, so
            // wait for more rather than loop again.
            break;
        }
    }
    return parser.is_done() ? BodyStep::Ended : BodyStep::NeedMore;
}

}  // namespace ossilan::desktop::chat
