// The readiness probe exchange against a raw loopback peer that answers with
// exactly the bytes a case gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "ossilan/base/unique_fd.h"
#include "probe.h"

namespace ossilan::engine {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request (head and Content-Length body),
// sends `answer` and closes, or holds the connection open when `hang` is set.
class RawPeer {
public:
    // Binds loopback with the zeroed port so the kernel picks a free one, then reads that choice
    // back with getsockname. Any setup failure aborts, since no case can run without the peer. The
    // serving thread starts only after port_ is set.
    explicit RawPeer(std::string answer, bool hang = false) : answer_(std::move(answer)), hang_(hang) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 1) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // Fulfilling release_ lets a hanging run() return, so join does not block on it. A peer that
    // never got a connection would still sit in accept4, so every RawPeer must be asked once
    // before it is destroyed.
    ~RawPeer() {
        release_.set_value();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Blocks until run() has read the whole request. A promise's future can be taken only once, so
    // this may be called once per peer.
    std::string request() { return request_.get_future().get(); }

private:
    // Serves exactly one connection: accept it, read the head plus the Content-Length body,
    // publish the request, then send the canned answer or wait for release. The connection closes
    // when conn leaves scope.
    void run() {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string got;
        char buf[4096];
        // npos means the body length is not known yet, so reading continues until the blank line
        // after the head arrives.
        std::size_t want = std::string::npos;
        while (conn && (want == std::string::npos || got.size() < want)) {
            const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            const auto head = got.find("\r\n\r\n");
            if (head != std::string::npos && want == std::string::npos) {
                const auto cl = got.find("Content-Length: ");
                // The digits start 16 characters after the match, the length of "Content-Length:
                // ". For a head ending at offset 100 and a 2-byte body, want = 100 + 4 + 2 = 106.
                // The match is case-sensitive, and the probe requests here carry this exact
                // header.
                want = head + 4 + std::stoul(got.substr(cl + 16));
            }
        }
        // Published before any answer is sent, so request() never waits on the send.
        request_.set_value(got);
        if (hang_) {
            // A hanging peer keeps the connection open without answering until it is destroyed, so
            // only the client's own timeout can end the exchange.
            release_.get_future().wait();
            return;
        }
        std::size_t sent = 0;
        while (conn && sent < answer_.size()) {
            // MSG_NOSIGNAL stops a client that already closed from raising SIGPIPE in the test
            // process; a failed send just ends the loop.
            const ssize_t n = ::send(conn.get(), answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }

    UniqueFd listener_;
    std::string answer_;
    bool hang_;
    std::uint16_t port_ = 0;
    std::promise<std::string> request_;
    std::promise<void> release_;
    std::thread thread_;
};

// The default 2 s only bounds a misbehaving case; a well-behaved peer answers at once.
Result<detail::ProbeResponse, detail::IoError> ask(RawPeer& peer, Duration timeout = 2s) {
    return detail::probe_request("127.0.0.1", peer.port(), "/completion", std::nullopt, "{}", timeout);
}

// Pins the request byte for byte: POST, a Host header with the port, a JSON content type, the body
// length, Connection: close, and last an Authorization bearer header only when a key is given.
TEST(ProbeRequest, WritesExactlyTheRequestBytes) {
    RawPeer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(ask(plain));
    EXPECT_EQ(plain.request(),
              "POST /completion HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(plain.port()) +
                  "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");

    RawPeer keyed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(detail::probe_request("127.0.0.1", keyed.port(), "/v1/chat/completions", std::string("k3y"),
                                      "{\"a\":1}", 2s));
    EXPECT_EQ(keyed.request(),
              "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(keyed.port()) +
                  "\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n"
                  "Authorization: Bearer k3y\r\n\r\n{\"a\":1}");
}

struct AnswerCase {
    const char* name;
    std::string answer;
    std::uint16_t status;
    std::string body;
};

// gtest prints parameters through PrintTo, so failures show the case name instead of the raw
// answer bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ProbeAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ProbeAnswer, IsRead) {
    const auto& c = GetParam();
    RawPeer peer(c.answer);
    auto r = ask(peer);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
}

// 65,536 bytes is the largest body accepted. A body of exactly that size with a Content-Length
// succeeds, a declared 65537 fails as too large, and a body without a length is cut to this size.
const std::string cap_body(65'536, 'b');

// The cases cover the following rules. Content-Length is matched case-insensitively and the last
// one counts. An unparsable last length means reading until close. A leading plus is accepted,
// while a minus means no length. Bytes past the length are dropped. Lone LF line ends work.
// Chunked bodies come back raw. Invalid UTF-8 in the body becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeAnswer,
    ::testing::Values(
        AnswerCase{"mixed_case_length", "HTTP/1.1 200 OK\r\nCoNtEnT-LeNgTh: 5\r\n\r\nhelloEXTRA", 200, "hello"},
        AnswerCase{"last_length_wins", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 3\r\n\r\nabcde", 200, "abc"},
        AnswerCase{"invalid_last_length_reads_to_end",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: five\r\n\r\nabcdefgh", 200, "abcdefgh"},
        AnswerCase{"plus_length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nabc", 200, "ab"},
        AnswerCase{"minus_length_is_none", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nabc", 200, "abc"},
        AnswerCase{"space_before_colon_is_other", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nabc", 200, "abc"},
        AnswerCase{"plus_status", "HTTP/1.0 +404 Not Found\r\n\r\n", 404, ""},
        AnswerCase{"lone_line_feeds", "HTTP/1.1 503 Busy\nContent-Length: 2\n\nok", 503, "ok"},
        AnswerCase{"no_headers_at_all", "HTTP/1.1 204", 204, ""},
        AnswerCase{"chunked_is_not_decoded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                   200, "2\r\nok\r\n0\r\n\r\n"},
        AnswerCase{"length_at_cap", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + cap_body, 200, cap_body},
        AnswerCase{"no_length_capped", "HTTP/1.1 200 OK\r\n\r\n" + std::string(100'000, 'b'), 200, cap_body},
        AnswerCase{"invalid_utf8_body", "HTTP/1.1 200 OK\r\n\r\na\xff" "b\xe2\x82", 200,
                   "a\xef\xbf\xbd" "b\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::string answer;
    detail::IoKind kind;
    std::string text;  // empty: only the kind is checked
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ProbeFailure : public ::testing::TestWithParam<FailureCase> {};

// r->status is evaluated only when the assertion fails, that is, when r unexpectedly holds a
// response.
TEST_P(ProbeFailure, Fails) {
    const auto& c = GetParam();
    RawPeer peer(c.answer);
    auto r = ask(peer);
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    if (!c.text.empty()) {
        EXPECT_EQ(r.error().text, c.text);
    }
}

// The cases expect the following. An empty answer is an unexpected EOF. The status line must start
// with "HTTP/" and carry a number. A status above the uint16_t range, such as 70000, is rejected,
// as is a lone sign. Non-UTF-8 status or header text is invalid data. A declared length over the
// cap is too large. A body shorter than its length is an unexpected EOF.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeFailure,
    ::testing::Values(
        FailureCase{"empty", "", detail::IoKind::UnexpectedEof, "empty response"},
        FailureCase{"not_http", "SPDY/3 200 OK\r\n\r\n", detail::IoKind::InvalidData, "bad status line: SPDY/3 200 OK\r\n"},
        FailureCase{"short_version", "HTTP 200\r\n\r\n", detail::IoKind::InvalidData, "bad status line: HTTP 200\r\n"},
        FailureCase{"version_only", "HTTP/1.1\r\n\r\n", detail::IoKind::InvalidData, "bad status: HTTP/1.1\r\n"},
        FailureCase{"status_too_big", "HTTP/1.1 70000 Big\r\n\r\n", detail::IoKind::InvalidData,
                    "bad status: HTTP/1.1 70000 Big\r\n"},
        FailureCase{"sign_alone", "HTTP/1.1 + OK\r\n\r\n", detail::IoKind::InvalidData, "bad status: HTTP/1.1 + OK\r\n"},
        FailureCase{"status_not_utf8", "HTTP/1.1 200 \xff\r\n\r\n", detail::IoKind::InvalidData, ""},
        FailureCase{"header_not_utf8", "HTTP/1.1 200 OK\r\nX: \xc0\r\n\r\n", detail::IoKind::InvalidData, ""},
        FailureCase{"too_large", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\nxx", detail::IoKind::InvalidData,
                    "response body is too large"},
        FailureCase{"short_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", detail::IoKind::UnexpectedEof, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The peer reads the request but holds the connection without answering, so only the 150 ms
// timeout can end the call.
TEST(ProbeRequest, APeerThatNeverAnswersTimesOut) {
    RawPeer peer("", /*hang=*/true);
    auto r = ask(peer, 150ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, detail::IoKind::TimedOut) << r.error().text;
}

// A zero timeout is rejected as invalid input. That call leaves the peer without a request, so a
// second, normal call is made to let its thread finish.
TEST(ProbeRequest, ZeroTimeoutAndRefusedConnectionFail) {
    RawPeer peer("HTTP/1.1 200 OK\r\n\r\n");
    auto zero = ask(peer, 0ns);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, detail::IoKind::InvalidInput);
    // Let the peer's accept finish so its thread can end.
    ASSERT_TRUE(ask(peer));

    // A port nobody listens on: reserve one and close it again.
    std::uint16_t closed_port;
    {
        // Destroying gone at the end of the scope closes its listener, leaving its port with
        // nothing bound, so a connect there is refused.
        RawPeer gone("HTTP/1.1 200 OK\r\n\r\n");
        closed_port = gone.port();
        ASSERT_TRUE(ask(gone));
    }
    // The refusal comes back as an Os error whose text carries the errno in the "(os error N)"
    // form.
    auto refused = detail::probe_request("127.0.0.1", closed_port, "/completion", std::nullopt, "{}", 1s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, detail::IoKind::Os);
    EXPECT_NE(refused.error().text.find("(os error 111)"), std::string::npos) << refused.error().text;
}

}  // namespace
}  // namespace ossilan::engine
