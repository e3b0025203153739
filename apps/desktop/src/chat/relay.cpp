#include "chat/relay.h"

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <ossilan/base/utf8.h>

#include "chat/completion_http.h"

namespace ossilan::desktop::chat {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

nlohmann::ordered_json token_record(const TokenEvent& event) {
    nlohmann::ordered_json record;
    record["text"] = event.text;
    record["index"] = event.index;
    record["done"] = event.done;
    return record;
}

std::string completion_body(const std::vector<Message>& messages) {
    // json keeps its members sorted by name, which is the order the server gets.
    json body{{"max_tokens", 1024}, {"messages", write_messages(messages)}, {"model", "local"},
              {"seed", 42},         {"stream", true},                     {"temperature", 0}};
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Decodes the code point at the front of valid UTF-8; gives its length.
char32_t decode(std::string_view s, std::size_t& length) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = b(0);
    if (lead < 0x80) return length = 1, lead;
    if (lead < 0xE0) return length = 2, char32_t((lead & 0x1F) << 6 | (b(1) & 0x3F));
    if (lead < 0xF0) return length = 3, char32_t((lead & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
    return length = 4,
           char32_t((lead & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = 0;
        if (!is_white_space(decode(text, n))) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t n = 0;
        if (!is_white_space(decode(text.substr(start), n))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

Result<EventStream::State, ErrorName> EventStream::feed(std::string_view piece) {
    // What `buffer_` held before holds no line feed: only the new bytes are
    // searched, so a long line costs its length once, not once per piece.
    std::size_t from = buffer_.size();
    buffer_.append(piece);
    std::size_t taken = 0;
    for (;;) {
        std::size_t end = buffer_.find('\n', from);
        scanned_ += (end == std::string::npos ? buffer_.size() : end + 1) - from;
        if (end == std::string::npos) break;
        auto state = line(std::string_view(buffer_).substr(taken, end + 1 - taken));
        taken = from = end + 1;
        if (!state || *state == State::Finished) {
            // The stream is over: the rest is never read.
            buffer_.clear();
            return state;
        }
    }
    // The taken lines leave the front; the rest moves up.
    buffer_.erase(0, taken);
    return State::More;
}

Result<EventStream::State, ErrorName> EventStream::line(std::string_view raw) {
    if (!is_valid_utf8(raw)) return std::unexpected(ErrorName::Connection);
    std::string_view text = trim_white_space(raw);
    constexpr std::string_view prefix = "data:";
    if (text.size() < prefix.size() || !text.starts_with(prefix)) return State::More;
    std::string_view payload = trim_white_space(text.substr(prefix.size()));
    if (payload == "[DONE]") return finish();

    json value = json::parse(payload, nullptr, false);
    if (value.is_discarded()) return std::unexpected(ErrorName::Connection);
    if (value.is_object() && value.contains("error")) return std::unexpected(ErrorName::Connection);

    const json* content = nullptr;
    if (value.is_object()) {
        auto choices = value.find("choices");
        if (choices != value.end() && choices->is_array() && !choices->empty()) {
            const json& first = (*choices)[0];
            if (first.is_object()) {
                auto delta = first.find("delta");
                if (delta != first.end() && delta->is_object()) {
                    auto c = delta->find("content");
                    if (c != delta->end()) content = &*c;
                }
            }
        }
    }
    if (!content || !content->is_string() || content->get_ref<const std::string&>().empty())
        return State::More;
    if (!send_(TokenEvent{content->get<std::string>(), count_, false}))
        return std::unexpected(ErrorName::Closed);
    ++count_;
    return State::More;
}

Result<EventStream::State, ErrorName> EventStream::finish() {
    if (count_ == 0) return std::unexpected(ErrorName::Empty);
    if (!send_(TokenEvent{"", count_, true})) return std::unexpected(ErrorName::Closed);
    return State::Finished;
}

namespace {

// The connection of one turn and its read limit. The limit bounds each wait
// for the server; rather than moving a timer at every read (which wakes the
// reactor each time), each wait only moves `deadline`, and one timer checks
// it when it expires and follows it until a wait has really lasted too long.
struct Connection {
    Connection(const asio::any_io_executor& strand, std::chrono::milliseconds limit)
        : socket(strand), timer(strand), limit(limit) {}

    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    const std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point deadline;
    bool waiting = false;
    bool closed = false;

    void begin_wait() {
        waiting = true;
        deadline = std::chrono::steady_clock::now() + limit;
    }
    void end_wait() { waiting = false; }

    static void watch(const std::shared_ptr<Connection>& self) {
        self->timer.expires_at(self->waiting ? self->deadline : std::chrono::steady_clock::now() + self->limit);
        self->timer.async_wait([weak = std::weak_ptr<Connection>(self)](boost::system::error_code) {
            auto c = weak.lock();
            if (!c || c->closed) return;
            if (!c->waiting || std::chrono::steady_clock::now() < c->deadline) return watch(c);
            boost::system::error_code ignored;
            c->socket.cancel(ignored);  // the wait ends with an error: "connection"
        });
    }

    void close() {
        closed = true;
        boost::system::error_code ignored;
        timer.cancel();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

}  // namespace

asio::awaitable<Result<void, ErrorName>> relay(PreparedRequest request,
                                               std::vector<Message> messages,
                                               webapp::Channel tokens, TurnSignal signal) {
    using Outcome = Result<void, ErrorName>;
    const auto stopped = std::unexpected(ErrorName::Stopped);
    const auto connection = std::unexpected(ErrorName::Connection);

    auto conn = std::make_shared<Connection>(signal.executor(), request.read_timeout);
    // Closes the connection however the relay ends.
    struct Close {
        std::shared_ptr<Connection> conn;
        ~Close() { conn->close(); }
    } close{conn};
    auto waker = [weak = std::weak_ptr<Connection>(conn)] {
        boost::system::error_code ignored;
        if (auto c = weak.lock()) c->socket.cancel(ignored);
    };
    // Before each wait: leave the waker, test the flag again, start the limit.
    // After it: the flag first, whatever the wait gave.
    auto before_wait = [&] {
        if (!signal.arm(waker)) return false;
        conn->begin_wait();
        return true;
    };
    auto after_wait = [&] {
        conn->end_wait();
        return !signal.aborted();
    };

    auto out = completion_request(request, messages);

    beast::error_code ec;
    const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), request.port);
    if (!before_wait()) co_return stopped;
    Connection::watch(conn);
    co_await conn->socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (!after_wait()) co_return stopped;
    if (ec) co_return connection;

    if (!before_wait()) co_return stopped;
    co_await http::async_write(conn->socket, out, asio::redirect_error(asio::use_awaitable, ec));
    if (!after_wait()) co_return stopped;
    if (ec) co_return connection;

    beast::flat_buffer buffer;
    StreamParser parser;
    uncap_body(parser);
    if (!before_wait()) co_return stopped;
    co_await http::async_read_header(conn->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!after_wait()) co_return stopped;
    if (ec) co_return connection;

    const unsigned status = parser.get().result_int();
    if (status == 400 || status == 413) co_return std::unexpected(ErrorName::Context);
    if (status != 200) co_return connection;

    EventStream events([&tokens](const TokenEvent& event) {
        return static_cast<bool>(tokens.send(token_record(event)));
    });
    // The body is parsed from what has arrived, as far as it goes, before the
    // relay waits for more: one wait per read from the socket, however many
    // chunks and lines it brought.
    std::optional<Outcome> verdict;  // set once the stream decides the turn
    auto on_data = [&](std::string_view data) {
        auto state = events.feed(data);
        if (!state) verdict = std::unexpected(state.error());
        else if (*state == EventStream::State::Finished) verdict = Outcome{};
        return !verdict;
    };
    std::array<char, 16 * 1024> piece;
    for (;;) {
        const BodyStep step = parse_arrived(parser, buffer, piece, on_data);
        if (step == BodyStep::Stopped) co_return *verdict;
        // A malformed body, or one that ended before the end marker.
        if (step != BodyStep::NeedMore) co_return connection;
        if (!before_wait()) co_return stopped;
        const std::size_t n = co_await conn->socket.async_read_some(
            buffer.prepare(piece.size()), asio::redirect_error(asio::use_awaitable, ec));
        if (!after_wait()) co_return stopped;
        // The connection failed, timed out, or ended (an end is never the
        // end marker).
        if (ec) co_return connection;
        buffer.commit(n);
    }
}

}  // namespace ossilan::desktop::chat
