/*
 * Tests the HTTP layer of the fetch library. First come the pure parsers for Content-Range and
 * Content-Length, the hub URL prefixes, and the per-host settings from agent_for. Then comes
 * ranged_get, which takes an Agent and a URL, sends one ranged GET, and returns the status, the
 * length and range from the head, and a BodyReader for the body, or a DownloadError. It runs
 * against LocalHub, a local TLS server that records each request; its routing() supplies
 * connect_to entries and a CA file that point the test host names at it. The cases cover the
 * request headers, the hub's single-hop redirect policy, the rules for accepting a response head,
 * and the read, head and per-request timeouts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "ossilan/fetch/http.h"
#include "support.h"

namespace ossilan::fetch::test {
namespace {

using namespace std::chrono_literals;
using download_error::HttpStatus;
using download_error::Transport;
using testing::redirect;
using testing::Reply;
using testing::Request;

// Only the first byte and the total are kept, so a broken end ("xyz") still parses. A "*" total
// gives no total, and a "*" range is refused. Space is allowed around the whole value and after
// the slash, and a '+' sign is allowed. The unit must be exactly "bytes" followed by one space.
// The limit is 2^64 − 1, and 18446744073709551616 overflows and is refused.
TEST(ParseContentRange, Table) {
    struct Case {
        std::string value;
        std::optional<ContentRange> expected;
    };
    const std::vector<Case> cases = {
        {"bytes 100-199/1000", ContentRange{100, 1000}},
        {"bytes 100-199/*", ContentRange{100, std::nullopt}},
        {"bytes 100-xyz/1000", ContentRange{100, 1000}},
        {"bytes 100-199/ 1000 ", ContentRange{100, 1000}},
        {"  bytes 0-0/1\r\n", ContentRange{0, 1}},
        {"bytes +5-9/+10", ContentRange{5, 10}},
        {"bytes 18446744073709551615-/18446744073709551615",
         ContentRange{18'446'744'073'709'551'615u, 18'446'744'073'709'551'615u}},
        {"bytes */1000", std::nullopt},
        {"Bytes 100-199/1000", std::nullopt},
        {"bytes  100-199/1000", std::nullopt},
        {"bytes 100-199", std::nullopt},
        {"bytes -199/1000", std::nullopt},
        {"bytes 100-199/abc", std::nullopt},
        {"bytes 1 0-199/1000", std::nullopt},
        {"bytes 18446744073709551616-/1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.value), c.expected) << c.value;
}

// The number rules match the range parser: an optional '+', outer space allowed, and no inner
// space, trailing letters or minus sign. A lone '+' and 2^64 are both refused.
TEST(ParseContentLength, Table) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"1000", 1000},
        {"+1000", 1000},
        {" 1000 ", 1000},
        {"0", 0},
        {"18446744073709551615", 18'446'744'073'709'551'615u},
        {"1000a", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1 000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.expected) << c.value;
}

// Matching is by raw bytes, so the host's case, the scheme and the domain must all match exactly.
// The bare host is refused because the prefixes all end in "/", which the loop and the last check
// enforce.
TEST(HubPrefixes, ExactByteComparison) {
    EXPECT_TRUE(is_hub_url("https://huggingface.co/org/model/resolve/main/m.gguf"));
    EXPECT_FALSE(is_hub_url("https://huggingface.co"));
    EXPECT_FALSE(is_hub_url("https://HuggingFace.co/x"));
    EXPECT_FALSE(is_hub_url("http://huggingface.co/x"));
    EXPECT_FALSE(is_hub_url("https://huggingface.com/x"));
    for (auto prefix : delivery_prefixes) {
        EXPECT_TRUE(std::string_view(prefix).starts_with("https://"));
        EXPECT_TRUE(std::string_view(prefix).ends_with("/"));
    }
    EXPECT_TRUE(hub_prefix.starts_with("https://") && hub_prefix.ends_with("/"));
}

// The hub gets a tenfold longer read timeout and no automatic redirects, because its redirects are
// checked by ranged_get itself, as the redirect tests below show. Other hosts let up to five
// redirects be followed for them.
TEST(AgentFor, HubAndOtherSettings) {
    Agent hub = agent_for("https://huggingface.co/x");
    EXPECT_EQ(hub.read_timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(hub.max_redirects, 0);
    Agent other = agent_for("https://files.example.test/x");
    EXPECT_EQ(other.read_timeout, std::chrono::milliseconds(500));
    EXPECT_EQ(other.max_redirects, 5);
    for (const Agent& a : {hub, other}) {
        EXPECT_EQ(a.connect_timeout, std::chrono::milliseconds(15000));
        EXPECT_EQ(a.head_timeout, std::chrono::milliseconds(30000));
    }
}

// The shared 3000-byte model. The offsets used below (10, 100, 1024, 3000) are measured against
// it; for example, offset 1024 leaves 1976 bytes.
const std::string content = model_bytes(3000);
const std::string hub_url = "https://" + hub_host + "/org/repo/resolve/rev/m.gguf";
const std::string delivery_url = "https://" + delivery_host + "/blob/m.gguf";
const std::string plain_url = "https://" + plain_host + "/m.gguf";

// Reads in 1000-byte chunks until a read of 0 bytes or a failure. A failure ends the loop quietly,
// so a broken body shows up as a shorter string in the comparison.
std::string read_all(BodyReader& body) {
    std::string out;
    std::vector<std::byte> buf(1000);
    while (true) {
        auto n = body.read(buf);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
}

// If the client honoured any of these proxy variables, its connection would go to a port that
// refuses it, and the request would fail.
TEST(RangedGet, SendsTheFourHeadersInOrderWithoutProxy) {
    // A proxy named by the environment must not be used.
    RefusingPort proxy;
    const std::string proxy_url = "http://127.0.0.1:" + proxy.port();
    ::setenv("https_proxy", proxy_url.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
    ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
    LocalHub hub([](const Request& r) { return testing::serve_range(r, content); });
    // An offset of 0 still expects 206 from serve_range. At 1024, content_length must be 3000 −
    // 1024 = 1976, and the range must start at 1024 with a total of 3000.
    for (std::uint64_t offset : {0u, 1024u}) {
        auto r = ranged_get(agent_for(hub_url, hub.routing()), hub_url, offset);
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(r->content_length, content.size() - offset);
        EXPECT_EQ(r->content_range, (ContentRange{offset, content.size()}));
        EXPECT_EQ(read_all(r->body), content.substr(offset));
    }
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/org/repo/resolve/rev/m.gguf");
    EXPECT_EQ(requests[0].host, hub_host);
    // Host is dropped because only the client's own four headers are compared, in the order they
    // are sent.
    std::vector<std::pair<std::string, std::string>> ours;
    for (auto& h : requests[1].headers)
        if (h.first != "Host") ours.push_back(h);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Range", "bytes=1024-"}, {"Accept-Encoding", "identity"}, {"User-Agent", "ossilan-fetch/0.1"},
        {"Connection", "close"}};
    EXPECT_EQ(ours, expected);
    // Offset 0 still sends a Range header rather than omitting it.
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-");
}

TEST(RangedGet, HubMustHonourTheResumeRange) {
    // This server ignores Range and always sends the whole file with a 200.
    LocalHub hub([](const Request&) {
        Reply r;
        r.body = content;
        r.headers = {{"Content-Length", std::to_string(content.size())}};
        return r;
    });
    auto at_zero = ranged_get(agent_for(hub_url, hub.routing()), hub_url, 0);
    ASSERT_TRUE(at_zero);
    // At offset 0, a full 200 body is the same bytes that were asked for, so it is accepted.
    EXPECT_EQ(at_zero->status, 200);

    auto resumed = ranged_get(agent_for(hub_url, hub.routing()), hub_url, 1024);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), DownloadError(Transport{"Hub did not honour the resume range"}));

    // Off the hub, a 200 for a resumed request is returned as it is, and the caller sees the
    // status and the full length.
    auto other = ranged_get(agent_for(plain_url, hub.routing()), plain_url, 1024);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->content_length, content.size());
}

TEST(RangedGet, HubRedirectGoesOnceToAnAllowedDeliveryHost) {
    // Ten combinations: two delivery hosts times five redirect statuses, each with a fresh server
    // so its request log starts empty.
    for (const std::string& target : {delivery_url, "https://" + delivery_host_2 + "/x/m.gguf"}) {
        for (int status : {301, 302, 303, 307, 308}) {
            LocalHub hub([&](const Request& r) {
                if (r.host == hub_host) return redirect(status, target);
                return testing::serve_range(r, content);
            });
            auto r = ranged_get(agent_for(hub_url, hub.routing()), hub_url, 100);
            ASSERT_TRUE(r) << debug_string(r.error());
            EXPECT_EQ(r->status, 206);
            EXPECT_EQ(r->content_range, (ContentRange{100, content.size()}));
            EXPECT_EQ(read_all(r->body), content.substr(100));
            auto requests = hub.requests();
            // Exactly two requests: the hub, then the Location exactly as given, still carrying
            // the Range for offset 100.
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ("https://" + requests[1].host + requests[1].target, target);
            EXPECT_EQ(requests[1].header("Range"), "bytes=100-");
        }
    }
}

TEST(RangedGet, HubRedirectElsewhereIsRefusedWithoutASecondRequest) {
    // A missing or empty Location, a foreign host, a host that only begins like a delivery host,
    // plain http, and a delivery host with no path (so no trailing "/" to match a prefix) are all
    // refused. A log of one request shows the refusal came before any second connection.
    const std::vector<std::optional<std::string>> locations = {
        std::nullopt,
        "",
        "https://" + other_host + "/m.gguf",
        "https://cdn-lfs.hf.co.elsewhere.test/m.gguf",
        "http://" + delivery_host + "/m.gguf",
        "https://" + delivery_host,
    };
    for (const auto& location : locations) {
        LocalHub hub([&](const Request&) { return redirect(302, location); });
        auto r = ranged_get(agent_for(hub_url, hub.routing()), hub_url, 0);
        ASSERT_FALSE(r) << location.value_or("(none)");
        EXPECT_EQ(r.error(), DownloadError(Transport{"Unexpected model delivery host"}));
        EXPECT_EQ(hub.requests().size(), 1u);
    }
}

// "/again" leads to the delivery host, which falls to the last branch and redirects once more. The
// client must return that second 302 as the answer after two requests. The 300 and 304 are not
// redirects to follow, so each costs one request, making four in total.
TEST(RangedGet, NoThirdRequestAndNoRedirectLookupForOtherStatuses) {
    LocalHub hub([&](const Request& r) {
        if (r.host == hub_host && r.target == "/again") return redirect(302, delivery_url);
        if (r.host == hub_host && r.target == "/300") return redirect(300, delivery_url);
        if (r.host == hub_host && r.target == "/304") return redirect(304, delivery_url);
        return redirect(302, "https://" + delivery_host_2 + "/third");
    });
    auto again = ranged_get(agent_for(hub_url, hub.routing()), "https://" + hub_host + "/again", 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 302);
    EXPECT_EQ(hub.requests().size(), 2u);
    for (std::string path : {"/300", "/304"}) {
        auto r = ranged_get(agent_for(hub_url, hub.routing()), "https://" + hub_host + path, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, std::stoi(path.substr(1)));
    }
    EXPECT_EQ(hub.requests().size(), 4u);
}

// The non-hub agent allows redirects, so the hop to other_host is followed without ranged_get's
// own checks.
TEST(RangedGet, OtherHostsFollowRedirectsThemselves) {
    LocalHub hub([&](const Request& r) {
        if (r.host == plain_host) return redirect(302, "https://" + other_host + "/m.gguf");
        return testing::serve_range(r, content);
    });
    auto r = ranged_get(agent_for(plain_url, hub.routing()), plain_url, 10);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(read_all(r->body), content.substr(10));
}

// The answer is the last head's alone, and each request's head is measured
// on its own.
TEST(RangedGet, AChainOfRedirectsIsAnsweredByItsLastHead) {
    LocalHub hub([](const Request& r) { return testing::serve_range_after_redirects(r, content); });
    auto r = ranged_get(agent_for(plain_url, hub.routing()), plain_url, 10);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->content_length, content.size() - 10);
    EXPECT_EQ(r->content_range, (ContentRange{10, content.size()}));
    EXPECT_EQ(read_all(r->body), content.substr(10));
    // Four requests in all: the redirects, then the final 206 whose head alone fills the fields
    // above.
    EXPECT_EQ(hub.requests().size(), 4u);
}

TEST(RangedGet, Status416IsAnAnswerWithAnEmptyBody) {
    LocalHub hub([](const Request& r) {
        Reply reply = testing::serve_range(r, content);
        reply.body = "ignored body";
        reply.headers = {{"Content-Range", "bytes */3000"}, {"Content-Length", "12"}};
        return reply;
    });
    auto r = ranged_get(agent_for(hub_url, hub.routing()), hub_url, 3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416);
    EXPECT_FALSE(r->content_range);
    EXPECT_EQ(r->content_length, 12u);
    EXPECT_EQ(read_all(r->body), "");
}

TEST(RangedGet, ErrorStatusCarriesTheStartOfTheBody) {
    // 510 ASCII bytes, then "é" (2 bytes) straddling byte 512.
    const std::string straddling = std::string(511, 'a') + "\xC3\xA9" + std::string(1500, 'b');
    // model_bytes(0) adds nothing, so this body is 2000 'x's, cut to 512.
    const std::string long_ascii = model_bytes(0) + std::string(2000, 'x');
    struct Case {
        std::string body;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {long_ascii, std::string(512, 'x')},
        {straddling, std::string(511, 'a')},
        {"short \xFF", "short \xEF\xBF\xBD"},
        // One replacement for each broken sequence, however many bytes it had.
        {"a\xE2\x82" "b\xF0\x9F\x98", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        // Bytes that can start no sequence here are replaced one by one.
        {"\xC0\x80\xED\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // Each case gets a server that answers 404 with the case's body and an exact Content-Length.
    for (const auto& c : cases) {
        LocalHub hub([&](const Request&) {
            Reply r;
            r.status = 404;
            r.body = c.body;
            r.headers = {{"Content-Length", std::to_string(c.body.size())}};
            return r;
        });
        auto r = ranged_get(agent_for(hub_url, hub.routing()), hub_url, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), DownloadError(HttpStatus{404, c.detail}));
    }
}

TEST(RangedGet, TransportFailures) {
    LocalHub hub([](const Request& r) { return testing::serve_range(r, content); });
    // No test certificate trusted: the system's roots refuse it.
    TestRouting untrusted = hub.routing();
    untrusted.ca_file.clear();
    // With the CA file cleared, only the system's roots are used to verify the server.
    auto tls = ranged_get(agent_for(hub_url, untrusted), hub_url, 0);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().kind(), DownloadErrorKind::Transport);

    // A name the certificate does not carry.
    TestRouting routing = hub.routing();
    auto port = routing.connect_to.front().substr(routing.connect_to.front().rfind(':') + 1);
    routing.connect_to.push_back("wrong-name.test:443:127.0.0.1:" + port);
    auto name = ranged_get(agent_for("https://wrong-name.test/m", routing), "https://wrong-name.test/m", 0);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().kind(), DownloadErrorKind::Transport);

    // Nothing listens on the port.
    RefusingPort refusing;
    // Only hub_host is routed, to the refusing port; no CA file is needed because no handshake
    // happens.
    TestRouting closed{{hub_host + ":443:127.0.0.1:" + refusing.port()}, {}};
    auto refused = ranged_get(agent_for(hub_url, closed), hub_url, 0);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().kind(), DownloadErrorKind::Transport);
    EXPECT_FALSE(refused.error().as<Transport>()->detail.empty());
    // None of the three failures reaches the server with a request: two fail in the TLS handshake
    // and one at connect.
    EXPECT_EQ(hub.requests().size(), 0u);
}

// What the head says about the body decides whether it is the file's bytes.
TEST(RangedGet, OnlyAnIdentityBodyWithOneContentRangeIsTheFile) {
    // The base reply for offset 10 is serve_range's 206, which carries this range and, as the
    // first ranged test shows, a Content-Length of 3000 − 10 = 2990. Each case appends headers to
    // it.
    const std::string rest = "bytes 10-2999/3000";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> refused;  // the Transport text, or none
        std::optional<ContentRange> range;
        std::vector<std::string> lines = {};  // after the headers
    };
    const ContentRange from_10{10, 3000};
    // A repeated Content-Length of the same value is accepted, but a different one is refused, and
    // so is chunked alongside it. Any second Content-Range, even an identical one, leaves the 206
    // accepted but with no range reported.
    const std::vector<Case> cases = {
        {"identity", {{"Content-Encoding", "identity"}}, std::nullopt, from_10},
        {"identity in capitals", {{"Content-Encoding", "IDENTITY"}}, std::nullopt, from_10},
        {"an empty coding list", {{"Content-Encoding", ""}}, std::nullopt, from_10},
        {"gzip", {{"Content-Encoding", "gzip"}}, "Unexpected content encoding", std::nullopt},
        {"br", {{"Content-Encoding", "br"}}, "Unexpected content encoding", std::nullopt},
        {"identity then gzip", {{"Content-Encoding", "identity, gzip"}}, "Unexpected content encoding", std::nullopt},
        {"a second header with gzip",
         {{"Content-Encoding", "identity"}, {"content-encoding", "gzip"}},
         "Unexpected content encoding",
         std::nullopt},
        {"octet stream", {{"Content-Type", "application/octet-stream"}}, std::nullopt, from_10},
        {"multipart", {{"Content-Type", "multipart/byteranges; boundary=x"}}, "Unexpected multipart answer",
         std::nullopt},
        {"multipart in capitals", {{"Content-Type", "Multipart/ByteRanges ;boundary=x"}}, "Unexpected multipart answer",
         std::nullopt},
        // A coding is trimmed of SP and HTAB only.
        {"a vertical tab as the coding", {{"Content-Encoding", "\v"}}, "Unexpected content encoding", std::nullopt},
        // The body's length can be read one way only.
        {"the same Content-Length again", {{"content-length", "2990"}}, std::nullopt, from_10},
        {"a second, other Content-Length", {{"Content-Length", "5"}}, "Invalid Content-Length", std::nullopt},
        {"a Content-Length beside chunked", {{"Transfer-Encoding", "chunked"}}, "Invalid Content-Length",
         std::nullopt},
        {"two Content-Range headers", {{"Content-Range", "bytes 0-2999/3000"}}, std::nullopt, std::nullopt},
        {"the same Content-Range twice", {{"content-range", rest}}, std::nullopt, std::nullopt},
        // A line inside a head that begins like a status line starts
        // nothing; "HTTP/1.1" is no field name either.
        {"gzip, then a line that begins with HTTP/",
         {{"Content-Encoding", "gzip"}},
         "malformed response head",
         std::nullopt,
         {"HTTP/1.1: 206 Partial Content"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHub hub([&](const Request& r) {
            Reply reply = testing::serve_range(r, content);
            reply.headers.insert(reply.headers.end(), c.headers.begin(), c.headers.end());
            reply.head_lines = c.lines;
            return reply;
        });
        // Both a hub URL and a plain URL run each case, so the head rules are the same whatever
        // the host.
        for (const std::string& url : {hub_url, plain_url}) {
            auto r = ranged_get(agent_for(url, hub.routing()), url, 10);
            // On a refusal the exact Transport text is compared, and a success is itself a
            // failure.
            if (c.refused) {
                EXPECT_FALSE(r) << url;
                if (!r) {
                    EXPECT_EQ(r.error(), DownloadError(Transport{*c.refused})) << debug_string(r.error());
                }
                continue;
            }
            if (!r) {
                ADD_FAILURE() << url << ": " << debug_string(r.error());
                continue;
            }
            EXPECT_EQ(r->status, 206);
            EXPECT_EQ(r->content_range, c.range) << url;
            EXPECT_EQ(read_all(r->body), content.substr(10));
        }
    }
}

// The head after an informational one is the answer, on its own: nothing of
// the first head is taken into it.
TEST(RangedGet, AnInformationalHeadIsFollowedByTheAnswersOwnHead) {
    const std::string range = "bytes 10-2999/3000";
    // The first head is a 100 with its own Content-Range. The real 206 head is sent raw inside the
    // body that follows.
    LocalHub hub([&](const Request&) {
        Reply reply;
        reply.status = 100;
        reply.headers = {{"Content-Range", "bytes 0-2999/3000"}};
        reply.body = "HTTP/1.1 206 Partial Content\r\nContent-Range: " + range + "\r\nContent-Length: 2990\r\n\r\n" +
                     content.substr(10);
        return reply;
    });
    auto r = ranged_get(agent_for(hub_url, hub.routing()), hub_url, 10);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->status, 206);
    // The range starts at 10, not 0, so nothing from the 100's head leaked into the answer.
    EXPECT_EQ(r->content_range, (ContentRange{10, 3000}));
    EXPECT_EQ(r->content_length, 2990u);
    EXPECT_EQ(read_all(r->body), content.substr(10));
}

// A head is cut only when the exchange ends inside it, however the
// connection ends. A complete redirect head that libcurl does not follow is
// the answer; a head too large says so, as does one with a line HTTP/1.1
// does not allow; another head libcurl refuses fails with libcurl's own
// reason.
TEST(RangedGet, AHeadIsCutOnlyWhenTheExchangeEndsInsideIt) {
    const std::string cut = "the connection closed before the response head was complete";
    const std::string too_large = "response head too large";
    const std::string malformed = "malformed response head";
    // answer means a result is returned. refused_by_libcurl means any other nonempty Transport
    // text. The other three expect the fixed texts above.
    enum class Ends { answer, refused_by_libcurl, cut, too_large, malformed };
    struct Case {
        std::string name;
        int status;
        std::vector<std::string> lines;
        std::string body;  // of a 302
        Ends ends;
        Reply::Cut cut_head = Reply::Cut::none;
        std::optional<std::string> raw_head = std::nullopt;  // in place of the status line and `lines`
    };
    const std::string elsewhere = "https://" + other_host + "/m.gguf";
    const std::vector<Case> cases = {
        {"302 with an empty Location", 302, {"Location: "}, "", Ends::answer},
        {"302 with an empty Location, Content-Length 0", 302, {"Location:", "Content-Length: 0"}, "", Ends::answer},
        {"302 with 'Location :'", 302, {"Location : " + elsewhere}, "", Ends::malformed},
        {"302 with an empty Location and a body", 302, {"Location:", "Content-Length: 5"}, "moved", Ends::answer},
        {"a line without a colon", 206, {"Not a header line"}, "", Ends::refused_by_libcurl},
        {"a NUL byte", 206, {std::string("X-Odd: a\0b", 10)}, "", Ends::refused_by_libcurl},
        {"an HTTP version libcurl does not speak", 206, {}, "", Ends::refused_by_libcurl, Reply::Cut::none,
         "HTTP/1.2 206 Partial Content\r\nContent-Range: bytes 10-2999/3000\r\n\r\n"},
        // Past libcurl's limit for one line, and past ours for a whole head
        // while still within libcurl's.
        {"a line too long", 206, {"X-Long: " + std::string(200'000, 'a')}, "", Ends::too_large},
        {"lines too many", 206, std::vector<std::string>(150, "X-Pad: " + std::string(1000, 'a')), "", Ends::too_large},
        // libcurl would follow the Location of this cut head; it is not asked to.
        {"a redirect cut after its Location", 302, {"Location: " + elsewhere}, "", Ends::cut, Reply::Cut::close_notify},
        {"a 206 cut after its status line", 206, {}, "", Ends::cut, Reply::Cut::bare},
        // libcurl counts the promised body as missing.
        {"a 200 cut after its Content-Length", 200, {"Content-Length: 3000"}, "", Ends::cut, Reply::Cut::bare},
        {"a 206 reset after its header lines", 206, {"Content-Range: bytes 10-2999/3000"}, "", Ends::cut,
         Reply::Cut::reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHub hub([&](const Request& r) {
            Reply reply = testing::serve_range(r, content);
            reply.status = c.status;
            reply.head_lines = c.lines;
            reply.cut_head = c.cut_head;
            reply.raw_head = c.raw_head;
            // Cut heads and 302s drop serve_range's headers, so the head holds only the status
            // line and the case's lines; a 302 also takes the case's body.
            if (c.status == 302 || c.cut_head != Reply::Cut::none) reply.headers.clear();
            if (c.status == 302) reply.body = c.body;
            return reply;
        });
        auto r = ranged_get(agent_for(plain_url, hub.routing()), plain_url, 10);
        // One request in every case: neither a 302 with an empty Location nor a cut redirect head
        // is ever followed.
        EXPECT_EQ(hub.requests().size(), 1u);
        if (c.ends == Ends::answer) {
            if (r) {
                EXPECT_EQ(r->status, c.status);
            } else {
                ADD_FAILURE() << debug_string(r.error());
            }
            continue;
        }
        if (r) {
            ADD_FAILURE() << "taken as an answer";
            continue;
        }
        ASSERT_EQ(r.error().kind(), DownloadErrorKind::Transport);
        const std::string& detail = r.error().as<Transport>()->detail;
        if (c.ends == Ends::cut) {
            EXPECT_EQ(detail, cut);
        } else if (c.ends == Ends::too_large) {
            EXPECT_EQ(detail, too_large);
        } else if (c.ends == Ends::malformed) {
            EXPECT_EQ(detail, malformed);
        } else {
            EXPECT_NE(detail, cut);
            EXPECT_NE(detail, too_large);
            EXPECT_NE(detail, malformed);
            EXPECT_FALSE(detail.empty());
        }
    }
}

// Agents whose read timeout each case times: the other hosts' 0.5 s, and one
// of 1.2 s that no fixed value in the client could meet.
std::vector<Agent> timed_agents(const TestRouting& routing) {
    // The first agent keeps the 500 ms read timeout that agent_for gives a non-hub URL; the copy
    // raises it to 1200 ms.
    Agent longer = agent_for(plain_url, routing);
    longer.read_timeout = std::chrono::milliseconds(1200);
    return {agent_for(plain_url, routing), longer};
}

// Scheduling on a loaded machine may add to a wait, never take from it.
constexpr auto timing_margin = std::chrono::seconds(2);

TEST(RangedGet, StalledBodyReadTimesOutAfterTheReadTimeout) {
    LocalHub hub([](const Request& r) {
        Reply reply = testing::serve_range(r, content);
        // serve_range sends 100 bytes of the body and then goes silent with the connection open.
        reply.stall_after = 100;
        return reply;
    });
    for (const Agent& agent : timed_agents(hub.routing())) {
        SCOPED_TRACE(agent.read_timeout.count());
        auto r = ranged_get(agent, plain_url, 0);
        ASSERT_TRUE(r);
        std::vector<std::byte> buf(4096);
        std::size_t got = 0;
        // The first 100 bytes may arrive over several reads; only the read after them must wait.
        while (got < 100) {
            auto n = r->body.read(buf);
            ASSERT_TRUE(n);
            got += *n;
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto stalled = r->body.read(buf);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(stalled);
        EXPECT_EQ(stalled.error().kind, IoErrorKind::TimedOut);
        // The wait must last at least the agent's own timeout, so the 1200 ms agent proves the
        // timeout is taken from the Agent.
        EXPECT_GE(took, agent.read_timeout);
        EXPECT_LT(took, agent.read_timeout + timing_margin);
    }
    hub.stop();
}

// A server that takes the request and never answers: the wait for the head is
// a read like any other, not the connect timeout.
TEST(RangedGet, ASilentServerTimesOutAfterTheReadTimeout) {
    // no_answer accepts the request and never sends a head.
    LocalHub hub([](const Request& r) { return no_answer(r); });
    for (const Agent& agent : timed_agents(hub.routing())) {
        SCOPED_TRACE(agent.read_timeout.count());
        const auto t0 = std::chrono::steady_clock::now();
        auto r = ranged_get(agent, plain_url, 0);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DownloadErrorKind::Transport);
        EXPECT_GE(took, agent.read_timeout);
        EXPECT_LT(took, agent.read_timeout + timing_margin);
    }
    // One request per agent, so a request was sent before each wait began.
    EXPECT_EQ(hub.requests().size(), 2u);
    hub.stop();
}

// Runs `get` and gives its result. A request still waiting after `limit`
// fails the test and gives nothing, the server stopped to free it.
std::optional<Result<RangedResponse, DownloadError>> bounded(
    LocalHub& hub, std::chrono::seconds limit, std::function<Result<RangedResponse, DownloadError>()> get) {
    // Runs on its own thread so the test thread can give up on it after `limit`.
    auto job = std::async(std::launch::async, std::move(get));
    if (job.wait_for(limit) == std::future_status::ready) return job.get();
    ADD_FAILURE() << "the request was still waiting after " << limit.count() << " s";
    hub.stop();
    // Stopping the server frees the blocked request. Waiting then ensures the worker has finished
    // with the hub and agent it refers to before this frame returns.
    job.wait();
    return std::nullopt;
}

// Header lines that keep coming, each well within the read timeout, do not
// hold a request past the head timeout: not from the hub, not from another
// host, and not from the target of a redirect, followed by hand or by the
// client itself.
TEST(RangedGet, AHeadThatNeverEndsTimesOutAfterTheHeadTimeout) {
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::string> redirect_from;  // a host that redirects to the dripping one
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"hub", hub_url, std::nullopt, 1},
        {"other host", plain_url, std::nullopt, 1},
        {"hub's redirect to a delivery host", hub_url, hub_host, 2},
        {"other host's own redirect", plain_url, plain_host, 2},
    };
    // 1.5 s is far below the agents' 30 s default, so reaching it proves the head timeout is what
    // ended the request.
    constexpr auto head_timeout = std::chrono::milliseconds(1500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hub redirects to the delivery host, and the plain host to other_host. Each target
        // must be one the redirect rules accept.
        const std::string target = c.url == hub_url ? delivery_url : "https://" + other_host + "/m.gguf";
        LocalHub hub([&](const Request& r) {
            // Only the first host redirects. Every other request gets a 206 whose head arrives a
            // line every 200 ms and never ends.
            if (c.redirect_from && r.host == *c.redirect_from) return redirect(302, target);
            Reply reply;
            reply.status = 206;
            reply.drip_head = std::chrono::milliseconds(200);  // under the 0.5 s read timeout
            return reply;
        });
        Agent agent = agent_for(c.url, hub.routing());
        agent.head_timeout = head_timeout;
        const auto t0 = std::chrono::steady_clock::now();
        auto got = bounded(hub, 10s, [&] { return ranged_get(agent, c.url, 0); });
        const auto took = std::chrono::steady_clock::now() - t0;
        // A request that overran the bound has already failed the test, and its result is
        // unusable.
        if (!got) continue;
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error(), DownloadError(Transport{"timed out waiting for the response"}));
        EXPECT_GE(took, head_timeout);
        EXPECT_LT(took, head_timeout + timing_margin);
        // Two requests in the redirect cases show the timeout struck the second request's head,
        // not the first's.
        EXPECT_EQ(hub.requests().size(), c.requests);
        hub.stop();
    }
}

// The bound is per request: two answers whose heads each take most of it
// make a whole exchange that takes longer, and that is fine.
TEST(RangedGet, EachRequestHasAHeadTimeoutOfItsOwn) {
    // Each head waits 1000 ms, under the 1500 ms head timeout, but the two heads together take
    // over 2000 ms. Success therefore means the limit restarts for each request.
    struct Case {
        std::string name;
        std::string url;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"hub's redirect to a delivery host", hub_url, delivery_url},
        {"other host's own redirect", plain_url, "https://" + other_host + "/m.gguf"},
    };
    constexpr auto head_timeout = std::chrono::milliseconds(1500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first_host = c.url == hub_url ? hub_host : plain_host;
        LocalHub hub([&](const Request& r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            if (r.host == first_host) return redirect(302, c.target);
            return testing::serve_range(r, content);
        });
        Agent agent = agent_for(c.url, hub.routing());
        agent.head_timeout = head_timeout;
        agent.read_timeout = 5s;  // the silence before each head is no fault here
        auto got = bounded(hub, 10s, [&] { return ranged_get(agent, c.url, 0); });
        if (!got) continue;
        auto& r = *got;
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(r->status, 206);
        // Offset 0, so the full 3000 bytes are expected after the redirect.
        EXPECT_EQ(read_all(r->body), content);
        EXPECT_EQ(hub.requests().size(), 2u);
    }
}

}  // namespace
}  // namespace ossilan::fetch::test
