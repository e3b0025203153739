// The one request of the model download: an HTTPS GET of a file from a byte
// offset onward, with the model hub's redirect followed by hand.
//
// `ranged_get` sends "Range: bytes=<offset>-" and three fixed headers, follows
// a hub redirect once and only to the two delivery hosts, refuses a hub answer
// that ignores the offset, and hands the body on unread so the caller can
// stream it to disk:
//
//     Agent agent = agent_for(url);
//     auto r = OSSILAN_TRY(ranged_get(agent, url, offset));
//     while (auto n = OSSILAN_TRY(r.body.read(buf))) ...
//
// No connection is kept or reused, no proxy is used (not even one named by
// the environment) and TLS is verified against the system's trust store.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossilan/base/result.h"
#include "ossilan/fetch/error.h"

namespace ossilan::fetch {

// The model hub; catalog URLs begin with it.
inline constexpr std::string_view hub_prefix = "https://huggingface.co/";
// Where the hub's redirects may lead; anything else is refused.
inline constexpr std::array<std::string_view, 2> delivery_prefixes = {
    "https://cdn-lfs.hf.co/",
    "https://cas-bridge.xethub.hf.co/",
};

inline constexpr std::string_view user_agent = "ossilan-fetch/0.1";

// True when `url` begins, byte for byte, with `hub_prefix`.
bool is_hub_url(std::string_view url);
// True when `url` begins, byte for byte, with one of `delivery_prefixes`.
bool is_delivery_url(std::string_view url);

// A "Content-Range" value: the first byte position and, unless the header
// gives "*", the complete size of the file.
struct ContentRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> object_size;
    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// Reads "bytes <start>-<anything>/<size or *>"; absent when unreadable.
std::optional<ContentRange> parse_content_range(std::string_view value);

// Reads a "Content-Length" value (surrounding white space ignored): an
// optional "+" and digits that fit in 64 bits; absent otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Routes the real host names to a loopback server and trusts its test
// certificate. Tests only: the product never fills it in.
struct TestRouting {
    // libcurl CONNECT_TO entries, "host:port:connect-host:connect-port".
    std::vector<std::string> connect_to;
    // Trust anchors used instead of the system's when set.
    std::filesystem::path ca_file;
};

// The client settings of one download, chosen once from its URL.
struct Agent {
    std::chrono::milliseconds connect_timeout{15'000};
    // Longest wait for any read from the connection. It also bounds the one
    // write, so there is no write timeout: after the TLS set-up the client
    // sends only the request's small head, and the wait from the moment it
    // goes out until the answer's head arrives is a read.
    std::chrono::milliseconds read_timeout{500};
    // Longest wait for the whole head of an answer, from the moment its
    // request goes out, however often header lines arrive: a server that
    // trickles its head keeps every read short but must not hold the request
    // forever. Each request sent (a followed redirect too) gets its own.
    std::chrono::milliseconds head_timeout{30'000};
    // Redirects the client follows by itself.
    long max_redirects = 5;
    TestRouting routing;
};

// Hub URLs: 5 s reads and no automatic redirects (the hub's one redirect is
// followed by hand); other URLs: 0.5 s reads and up to 5 redirects. Every URL:
// 15 s to connect and the transfer's 30 s without progress for a head.
Agent agent_for(std::string_view url, TestRouting routing = {});

namespace detail {
struct Exchange;
struct ExchangeDeleter {
    void operator()(Exchange*) const;
};
}  // namespace detail

// The body of an answer, read in pieces as it arrives. Owns the connection;
// dropping it closes the connection.
class BodyReader {
public:
    BodyReader() = default;
    explicit BodyReader(std::unique_ptr<detail::Exchange, detail::ExchangeDeleter> exchange);

    // Up to `buf.size()` bytes; 0 at the end of the body. Fails with kind
    // TimedOut when nothing arrives within the agent's read timeout (the
    // caller may read again), and with kind Other when the exchange broke.
    [[nodiscard]] Result<std::size_t, IoError> read(std::span<std::byte> buf);

private:
    std::unique_ptr<detail::Exchange, detail::ExchangeDeleter> exchange_;
};

struct RangedResponse {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<ContentRange> content_range;
    BodyReader body;  // empty for a 416 answer
};

// GET `url` from byte `offset` on. Returns answers below 400 and 416 as they
// are; any other status of 400 or more is `HttpStatus` with at most the first
// 512 bytes of its body as detail. A hub redirect (301, 302, 303, 307, 308) is
// followed once, with the same range, only when "Location" begins with a
// delivery prefix; otherwise `Transport` "Unexpected model delivery host". A
// hub answer of 200 to a nonzero offset is `Transport` "Hub did not honour the
// resume range". Heads are read as libcurl reads them, once each line is
// known to be one HTTP/1.1 allows; a head with any other line (a status line
// not of the form "HTTP/1.1 206", a field name that is not a token, a line
// that begins with SP or HTAB, a bare CR) is `Transport` "malformed response
// head". libcurl refuses some lines before they are looked at here, with its
// own text: a NUL ("Nul byte in header"), a field line without a colon
// ("Header without colon") and an HTTP version it does not speak ("Unsupported
// HTTP version" and the version). A body after 1xx heads alone is `Transport`
// too. An answer below 400 whose body is not the file's own bytes (a
// Content-Encoding other than identity, a Transfer-Encoding other than
// chunked once, or multipart/byteranges; codings are trimmed of SP and HTAB
// only) is `Transport` as well, and so is one whose Content-Length fields
// are not all one plain number, or stand beside a Transfer-Encoding:
// "Invalid Content-Length". None of these is an answer, and no byte of
// their bodies is handed on. More than one Content-Range leaves `content_range`
// absent. A failure without an answer is `Transport`: libcurl's description,
// or that the connection closed inside the answer's head, or that the head
// was too large. Waits are bounded as reads are: the connection by the connect
// timeout, then the sending of the request and the answer's head by the read
// timeout (counted from the last data), and the whole head of each request by
// the head timeout. Only `Transport` and `HttpStatus` are returned as errors.
[[nodiscard]] Result<RangedResponse, DownloadError> ranged_get(const Agent& agent, std::string_view url,
                                                               std::uint64_t offset);

}  // namespace ossilan::fetch
