// The relay against a loopback server that sends scripted bytes in scripted
// pieces: the event stream's lines, the records on the token channel, the
// outcomes, and the request the server receives.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "chat/relay.h"
#include "chat_support.h"

namespace ossilan::desktop::chat {
namespace {

using namespace testing;
using Outcome = Result<void, ErrorName>;

// The JSON text of one token event as the page receives it: `index` counts events from 0 and
// `done` marks the final event, which the tables below give with empty text.
std::string record(std::string_view text, std::uint64_t index, bool done) {
    return token_record(TokenEvent{std::string(text), index, done}).dump();
}

// Each test runs relays against one scripted loopback server and records what reaches page 1
// through `link`.
class Relay : public ::testing::Test {
protected:
    // Runs one relay against the server with `script`.
    Outcome run(Script script, std::vector<Message> messages = {{Role::user, "Hello"}},
                std::chrono::milliseconds read_timeout = default_read_timeout) {
        // The link goes to the server so that a step carrying a count is sent only once the link
        // holds that many records.
        server.script(std::move(script), link.get());
        auto strand = boost::asio::make_strand(webapp::Runtime::global().executor());
        // `signal` is what the relay watches for a stop; `handle` is the side that can abort,
        // unused here.
        auto [handle, signal] = make_reply_pair(strand);
        PreparedRequest request{server.port(), key, read_timeout};
        // `run_on` gives an empty result when the relay does not end in time; that becomes
        // `Unknown` so the case fails instead of reading an empty optional.
        auto done = run_on(strand, relay(request, std::move(messages), tokens(), signal));
        EXPECT_TRUE(done) << "the relay did not end";
        return done ? *done : std::unexpected(ErrorName::Unknown);
    }
    // Token channel 7 on page 1 of the recording link.
    webapp::Channel tokens() { return webapp::Channel(webapp::PageRef{link, 1}, 7); }

    // A 64-character key; the request must carry it as the bearer token.
    const std::string key = std::string(64, 'a');
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    ScriptedServer server;
};

// A 200 event stream whose body is `pieces`, each one chunk, then its end.
Script stream(std::vector<std::string> pieces, bool end = true) {
    Script s;
    s.steps.push_back({stream_head()});
    for (auto& p : pieces) s.steps.push_back({chunk(p)});
    if (end) s.steps.push_back({std::string(last_chunk)});
    return s;
}

struct StreamCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> records;
    // Empty means the relay must end normally.
    std::optional<ErrorName> error;  // none: the relay ended normally
};

// Each case replaces `link`, so its records start from none.
TEST_F(Relay, EventStreamTable) {
    const std::string a = content_line("a"), b = content_line("b"), c = content_line("c");
    const std::string done = "data: [DONE]\n\n";
    const std::string one = record("a", 0, false);
    const std::vector<std::string> one_then_final = {one, record("", 1, true)};
    // The final record's index is the count of content records before it, e.g. 3 after "a", "b"
    // and "c"; a body that ends before the marker, or at bytes with no closing line feed, gives
    // `Connection`; a marker before any content gives `Empty`.
    const StreamCase cases[] = {
        {"three chunks then the end marker", {a, b, c, done},
         {one, record("b", 1, false), record("c", 2, false), record("", 3, true)}, std::nullopt},
        {"end marker without a blank", {a, "data:[DONE]\n"}, one_then_final, std::nullopt},
        {"end marker with blanks around the line", {a, " \t data: [DONE] \t\n"}, one_then_final, std::nullopt},
        {"end marker with Unicode white space around", {a, "\u00a0data:\u2003[DONE]\u3000\n"}, one_then_final, std::nullopt},
        {"end marker in lower case is JSON and fails", {a, "data: [done]\n"}, {one}, ErrorName::Connection},
        {"CR LF lines", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n", "data: [DONE]\r\n"},
         one_then_final, std::nullopt},
        {"a role-only delta gives no record",
         {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n", a, done},
         one_then_final, std::nullopt},
        {"data: alone fails", {a, "data:\n"}, {one}, ErrorName::Connection},
        {"comments, event lines and empty lines are skipped",
         {": keep-alive\n", "event: message\n", "\n", "id: 4\n", "dat: x\n", a, "retry: 10\n", done},
         one_then_final, std::nullopt},
        {"an array payload is skipped", {"data: [1,2]\n", a, done}, one_then_final, std::nullopt},
        {"a number payload is skipped", {"data: 7\n", a, done}, one_then_final, std::nullopt},
        {"content that is not text or empty is skipped",
         {"data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n", "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n",
          "data: {\"choices\":[]}\n", "data: {\"choices\":{\"delta\":{}}}\n", "data: {\"choices\":[{\"delta\":\"x\"}]}\n",
          "data: {}\n", a, done},
         one_then_final, std::nullopt},
        {"an error member fails", {a, "data: {\"error\":{\"message\":\"x\"}}\n"}, {one}, ErrorName::Connection},
        {"an error member that is null fails", {"data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"},
         {}, ErrorName::Connection},
        {"text after the JSON value fails", {"data: {\"choices\":[]} x\n"}, {}, ErrorName::Connection},
        {"a line that is not UTF-8 fails", {a, "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n"}, {one},
         ErrorName::Connection},
        {"even a line that would be skipped", {a, ": \xc3\x28\n", done}, {one}, ErrorName::Connection},
        {"a line split over three pieces",
         {"data: {\"choices\":[{\"de", "lta\":{\"content\":\"a", "\"}}]}\n", done}, one_then_final, std::nullopt},
        {"a character split between pieces", {"data: {\"choices\":[{\"delta\":{\"content\":\"\xc3", "\xa9\"}}]}\n", done},
         {record("\u00e9", 0, false), record("", 1, true)}, std::nullopt},
        {"nothing after the end marker is read", {a, done + "data: {\"error\":1}\n\xff\n"}, one_then_final, std::nullopt},
        {"bytes after the last line feed are never handled", {a, "data: [DONE]"}, {one}, ErrorName::Connection},
        {"the body ends before the end marker", {a, b}, {one, record("b", 1, false)}, ErrorName::Connection},
        {"the end marker first", {done, a}, {}, ErrorName::Empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link = std::make_shared<RecordingLink>();
        Outcome outcome = run(stream(c.pieces));
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.error);
        } else {
            // gtest evaluates the message only when the check fails, so `error()` is read only
            // when the outcome holds an error.
            EXPECT_TRUE(outcome) << error_name(outcome.error());
        }
        EXPECT_EQ(link->records(), c.records);
    }
}

// Each record reaches the page as soon as its line is complete: the server
// sends its next piece only once the page holds the records so far.
TEST_F(Relay, RecordsAreForwardedWithoutWaitingForMore) {
    Script s;
    s.steps.push_back({stream_head()});
    s.steps.push_back({chunk(content_line("a") + content_line("b"))});  // two lines in one piece
    s.steps.push_back({chunk("data: {\"choices\":[{\"delta\":"), 2});
    s.steps.push_back({chunk("{\"content\":\"c\"}}]}")});
    s.steps.push_back({chunk("\n")});
    s.steps.push_back({chunk("data: [DONE]\n"), 3});
    s.steps.push_back({std::string(last_chunk), 4});
    EXPECT_TRUE(run(s));
    // Zero timeouts means every gate opened, so no record waited for later bytes to arrive.
    EXPECT_EQ(server.gate_timeouts(), 0);
    EXPECT_EQ(link->records(), (std::vector<std::string>{record("a", 0, false), record("b", 1, false),
                                                         record("c", 2, false), record("", 3, true)}));
}

// A head whose body is framed by its length.
std::string sized_head(int status, std::size_t length, std::string_view type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The status decides before any of the body is read, however the body is
// framed (the server's own errors come with a Content-Length).
TEST_F(Relay, StatusOutcomesAndTheBodyIsNotRead) {
    // These events would give records if the body were read; the empty records below prove it is
    // not.
    const std::string events = content_line("a") + "data: [DONE]\n";
    const std::string error =
        R"({"error":{"code":400,"message":"the request exceeds the available context size","type":"exceed_context_size_error"}})";
    struct Case {
        int status;
        bool sized;
        ErrorName name;
    };
    // 400 and 413 give `Context`; every other status here, 201 included, gives `Connection`, with
    // either framing.
    const Case cases[] = {
        {400, false, ErrorName::Context},    {413, false, ErrorName::Context},
        {401, false, ErrorName::Connection}, {404, false, ErrorName::Connection},
        {500, false, ErrorName::Connection}, {201, false, ErrorName::Connection},
        {400, true, ErrorName::Context},     {413, true, ErrorName::Context},
        {500, true, ErrorName::Connection},  {401, true, ErrorName::Connection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.sized ? " with a Content-Length body" : " with a chunked body"));
        link = std::make_shared<RecordingLink>();
        Script s;
        // The whole response goes in one step, the body included.
        s.steps.push_back({c.sized ? sized_head(c.status, error.size()) + error
                                   : stream_head(c.status) + chunk(events) + std::string(last_chunk)});
        Outcome outcome = run(s);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.name);
        EXPECT_TRUE(link->records().empty());
    }
}

// A 200 event stream is read whether its body ends with the connection or is framed by a length.
TEST_F(Relay, BodiesWithoutChunksAreReadToo) {
    const std::vector<std::string> a_then_final = {record("a", 0, false), record("", 1, true)};
    {
        SCOPED_TRACE("until the connection closes");
        Script s;
        // No length and no chunking: the body ends when the server closes.
        s.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"});
        s.steps.push_back({content_line("a")});
        s.steps.push_back({"data: [DONE]\n"});
        EXPECT_TRUE(run(s));
        EXPECT_EQ(link->records(), a_then_final);
    }
    {
        SCOPED_TRACE("framed by a Content-Length, in pieces");
        link = std::make_shared<RecordingLink>();
        const std::string line = content_line("a"), done = "data: [DONE]\n\n";
        Script s;
        s.steps.push_back({sized_head(200, line.size() + done.size(), "text/event-stream")});
        s.steps.push_back({line});
        s.steps.push_back({done});
        // The server then holds the connection open, so success shows the relay stopped at the
        // stated length.
        s.hang = true;  // the length, not the connection's end, frames the body
        EXPECT_TRUE(run(s));
        EXPECT_EQ(link->records(), a_then_final);
    }
    {
        SCOPED_TRACE("a Content-Length body that ends before the end marker");
        link = std::make_shared<RecordingLink>();
        const std::string line = content_line("a");
        Script s;
        s.steps.push_back({sized_head(200, line.size(), "text/event-stream") + line});
        // The length is reached without an end marker while the connection stays open; that counts
        // as `Connection`.
        s.hang = true;
        Outcome outcome = run(s);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), ErrorName::Connection);
        EXPECT_EQ(link->records(), std::vector<std::string>{record("a", 0, false)});
    }
}

TEST_F(Relay, AServerThatStopsSendingHitsTheReadLimit) {
    // The body stays open after one line and the server sends nothing more.
    Script s = stream({content_line("a")}, false);
    s.hang = true;
    auto began = std::chrono::steady_clock::now();
    // With a 300 ms read limit the relay gives up; the 5 s bound below leaves room for a slow
    // machine.
    Outcome outcome = run(s, {{Role::user, "Hello"}}, 300ms);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ErrorName::Connection);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(link->records(), std::vector<std::string>{record("a", 0, false)});
    // The relay's side of the connection is closed after the timeout.
    EXPECT_TRUE(server.wait_peer_closed());
}

// The limit covers the wait for the head as well: a server that takes the
// request and never answers ends the turn, and the connection is closed.
TEST_F(Relay, AServerThatNeverAnswersHitsTheReadLimit) {
    Script s;
    s.hang = true;
    server.script(s, link.get());
    auto strand = boost::asio::make_strand(webapp::Runtime::global().executor());
    auto [handle, signal] = make_reply_pair(strand);
    PreparedRequest request{server.port(), key, 300ms};
    // A longer wait for `run_on` than its default, so a relay stuck past 300 ms is told apart from
    // a slow one.
    auto done = run_on(strand, relay(request, {{Role::user, "Hello"}}, tokens(), signal), 15s);
    ASSERT_TRUE(done) << "the relay waited past its read limit";
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error(), ErrorName::Connection);
    // The server did receive the request, so the limit ran out while waiting for the head.
    EXPECT_TRUE(server.wait_request());
    EXPECT_TRUE(link->records().empty());
    EXPECT_TRUE(server.wait_peer_closed());
}

// The limit bounds each wait, not the exchange: a slow stream whose pieces
// each come within it runs to its end.
TEST_F(Relay, TheReadLimitIsPerWait) {
    Script s;
    s.steps.push_back({stream_head()});
    // Each piece comes 100 ms after the one before, as the third field of the step gives.
    for (int i = 0; i < 13; ++i) s.steps.push_back({chunk(content_line("x")), 0, 100ms});
    s.steps.push_back({chunk("data: [DONE]\n"), 0, 100ms});
    s.steps.push_back({std::string(last_chunk)});
    // 1.4 s in all against a 1 s limit, with about 100 ms between two pieces:
    // room for a busy machine's delays, and still longer than the limit.
    Outcome outcome = run(s, {{Role::user, "Hello"}}, 1s);
    EXPECT_TRUE(outcome);
    // 13 content records plus the final record make 14.
    EXPECT_EQ(link->count(), 14u);
}

TEST_F(Relay, AChannelThatIsGoneIsClosed) {
    // Sends on the channel fail, and the relay ends with `Closed`.
    link->gone = true;
    Outcome outcome = run(stream({content_line("a"), "data: [DONE]\n"}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ErrorName::Closed);
}

TEST_F(Relay, AServerThatCannotBeReachedIsConnection) {
    // A port bound but never listening refuses the connection.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Reads back the port that was given.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto strand = boost::asio::make_strand(webapp::Runtime::global().executor());
    auto [handle, signal] = make_reply_pair(strand);
    // Only the default read limit applies here.
    PreparedRequest request{ntohs(addr.sin_port), key};
    // The socket stays bound until the relay has ended, so the port cannot be taken by another
    // listener meanwhile.
    auto done = run_on(strand, relay(request, {}, tokens(), signal));
    ::close(fd);
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error(), ErrorName::Connection);
}

TEST_F(Relay, TheRequestForOneUserMessage) {
    // Quotes, a line feed and a two-byte character check the body's escaping; "é" goes out as raw
    // UTF-8, not as an escape.
    EXPECT_TRUE(run(stream({content_line("a"), "data: [DONE]\n"}), {{Role::user, "Hi \"you\"\n\u00e9"}}));
    std::string request = server.last_request();
    auto head_end = request.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The head is kept with the last header's CR LF, so every header, the last one too, can be
    // found between CR LFs.
    std::string head = request.substr(0, head_end + 2);
    EXPECT_TRUE(head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Bearer " + key + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << head;
    // Keys come in sorted order, with the fixed values max_tokens 1024, model "local", seed 42 and
    // temperature 0.
    EXPECT_EQ(request.substr(head_end + 4),
              "{\"max_tokens\":1024,\"messages\":[{\"content\":\"Hi \\\"you\\\"\\n\u00e9\",\"role\":\"user\"}],"
              "\"model\":\"local\",\"seed\":42,\"stream\":true,\"temperature\":0}");
}

TEST_F(Relay, TheBodyCarriesEveryMessageInOrderWithContentFirst) {
    // An empty assistant message is sent as it is, not dropped.
    std::vector<Message> messages = {{Role::assistant, ""}, {Role::user, "x"}, {Role::assistant, "y"}};
    EXPECT_EQ(completion_body(messages),
              R"({"max_tokens":1024,"messages":[{"content":"","role":"assistant"},{"content":"x","role":"user"},)"
              R"({"content":"y","role":"assistant"}],"model":"local","seed":42,"stream":true,"temperature":0})");
    // No messages still gives an empty array.
    EXPECT_EQ(completion_body({}),
              R"({"max_tokens":1024,"messages":[],"model":"local","seed":42,"stream":true,"temperature":0})");
}

TEST_F(Relay, AStopWhileWaitingForTheFirstByteClosesTheConnection) {
    Script s;
    s.hang = true;
    server.script(s, link.get());
    auto strand = boost::asio::make_strand(webapp::Runtime::global().executor());
    auto [handle, signal] = make_reply_pair(strand);
    PreparedRequest request{server.port(), key};
    // The promise is held by a shared pointer so the completion handler owns it whenever it runs.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(strand, relay(request, {{Role::user, "Hello"}}, tokens(), signal),
                          [promise](std::exception_ptr, Outcome o) { promise->set_value(o); });
    // The abort comes only after the server has the request, so the stop lands in the wait for the
    // first byte.
    ASSERT_TRUE(server.wait_request());
    handle.abort();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    Outcome outcome = future.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ErrorName::Stopped);
    // A stop must close the relay's socket, not leave it open.
    EXPECT_FALSE(client_connection_open(server.port()));
    EXPECT_TRUE(server.wait_peer_closed());
}

// The records that `pieces` give, fed one after the other, and the outcome of
// the last feed.
struct Fed {
    std::vector<std::string> records;
    // Starts as `More`, so feeding no pieces reads as unfinished.
    Result<EventStream::State, ErrorName> state = EventStream::State::More;
    std::uint64_t scanned = 0;
};
// Feeds `pieces` in order and stops at the first error or at `Finished`, so later pieces are not
// fed.
Fed feed_all(const std::vector<std::string_view>& pieces) {
    Fed fed;
    // Each event is recorded as its JSON text, the same form `record` builds, and the callback
    // always returns true.
    EventStream events([&](const TokenEvent& e) {
        fed.records.push_back(token_record(e).dump());
        return true;
    });
    for (auto p : pieces) {
        fed.state = events.feed(p);
        if (!fed.state || *fed.state == EventStream::State::Finished) break;
    }
    // How many bytes the stream searched for line ends, checked against the text's size in the
    // long-line test.
    fed.scanned = events.scanned();
    return fed;
}

// Reads cut a stream anywhere: at every position of a stream with LF and
// CR LF lines (a CR LF split between two reads included), one byte at a time,
// and in three pieces, the records are the same.
TEST(EventStreamPieces, ACutAnywhereGivesTheSameRecords) {
    // Mixes two-byte characters, a comment line, a blank line, a "data:" line without a space and
    // CR LF endings throughout.
    const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"\u00e9t\u00e9\"}}]}\r\n\r\n"
                             ": note\r\n" +
                             content_line("b") + "data:{\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\r\n" +
                             "data: [DONE]\r\n";
    const std::vector<std::string> expected = {record("\u00e9t\u00e9", 0, false), record("b", 1, false),
                                               record("c", 2, false), record("", 3, true)};
    const std::string_view all(text);
    // The cut runs from 0 to the full size, so an empty first piece and an empty last piece are
    // both tried.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The second piece ends the stream, so `Finished` is expected for every cut.
        Fed fed = feed_all({all.substr(0, cut), all.substr(cut)});
        ASSERT_TRUE(fed.state);
        EXPECT_EQ(*fed.state, EventStream::State::Finished);
        EXPECT_EQ(fed.records, expected);
        // The second cut moves in steps of 7, so about n²/7 three-piece runs are made instead of
        // n².
        for (std::size_t second = cut; second <= text.size(); second += 7) {
            Fed three = feed_all({all.substr(0, cut), all.substr(cut, second - cut), all.substr(second)});
            ASSERT_TRUE(three.state) << second;
            EXPECT_EQ(three.records, expected) << second;
        }
    }
    // One byte per piece splits every CR LF and every two-byte character.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(all.substr(i, 1));
    Fed fed = feed_all(bytes);
    ASSERT_TRUE(fed.state);
    EXPECT_EQ(*fed.state, EventStream::State::Finished);
    EXPECT_EQ(fed.records, expected);
}

// A line of 4 MiB that comes in 4 KiB pieces gives its one record, and each
// byte is looked at once in the search for line ends (a search from the
// line's start at every piece would look at each byte about 500 times).
TEST(EventStreamPieces, ALongLineInManyPiecesIsSearchedOnce) {
    // 4 << 20 is 4,194,304 bytes, so the line comes in a little over 1024 pieces.
    const std::string long_text(4 << 20, 'x');
    const std::string text = content_line(long_text) + "data: [DONE]\n";
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < text.size(); at += 4096) pieces.push_back(std::string_view(text).substr(at, 4096));
    Fed fed = feed_all(pieces);
    ASSERT_TRUE(fed.state);
    EXPECT_EQ(*fed.state, EventStream::State::Finished);
    EXPECT_EQ(fed.records, (std::vector<std::string>{record(long_text, 0, false), record("", 1, true)}));
    // Equal to the text's size: no byte was searched twice.
    EXPECT_EQ(fed.scanned, text.size());
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    // The trimmed set includes NEL, NBSP and the U+2000 range; zero-width space and the byte-order
    // mark are kept, and text that is only white space trims to empty.
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\n\v\fx y\r\n", "x y"},
        {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {"\ufeffx", "\ufeffx"},
        {"   ", ""},
        {"", ""},
        {"\u00e9 ", "\u00e9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace ossilan::desktop::chat
