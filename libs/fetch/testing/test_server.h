// A small HTTPS server on 127.0.0.1 (port chosen by the system) for the
// download tests and benchmarks. Every request is answered by the test's
// handler, which can also make the faults a real server makes: a body that
// stops early, a stall, odd statuses and headers. One thread per connection;
// the destructor stops everything.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_cert.h"

namespace ossilan::fetch::testing {

struct Request {
    std::string method;
    std::string target;  // path and query
    std::string host;    // the Host header
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received

    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Lines written into the head as they are, after `headers`: for heads a
    // real server should not send.
    std::vector<std::string> head_lines;
    // The whole head, its last line included, written as it is instead of
    // the status line, `headers`, `head_lines` and the blank line.
    std::optional<std::string> raw_head;
    std::string body;
    // Send `body` in the same write as the head, so that a client reading
    // the head has the body, and a chunked body's trailers, at hand too.
    bool body_with_head = false;
    // Instead of `body`: bytes [offset, offset + length) of a file.
    std::optional<std::filesystem::path> file;
    std::uint64_t file_offset = 0;
    std::uint64_t file_length = 0;
    // Close the connection abruptly after this many body bytes.
    std::optional<std::uint64_t> stop_after;
    // Send this many body bytes, then go silent until the server stops.
    std::optional<std::uint64_t> stall_after;
    // With `stall_after`: go silent only this long, then send the rest.
    std::optional<std::chrono::milliseconds> stall_for;
    // Read the request and never answer it, not even with a head.
    bool silent = false;
    // Send the status line and the headers, then one more header line every
    // so often, never ending the head, until the server stops.
    std::optional<std::chrono::milliseconds> drip_head;
    // Send the status line and the headers, then close the connection before
    // the blank line that ends the head: with a TLS close_notify, bare, or
    // with a TCP reset once the client has had time to read what came.
    enum class Cut { none, close_notify, bare, reset };
    Cut cut_head = Cut::none;
    // A wait after each piece of 64 KiB, so that a transfer lasts a while.
    std::chrono::milliseconds pace{0};
};

using Handler = std::function<Reply(const Request&)>;

// Answers a "Range: bytes=N-" request for `content` the way a file server
// does: 206 with Content-Range and Content-Length, 416 past the end, 200
// without a Range header.
Reply serve_range(const Request& request, const std::string& content);
// The same for a file on disk (the body is streamed from it).
Reply serve_file_range(const Request& request, const std::filesystem::path& file);
// A redirect to `location` (none: no Location header) with an empty body.
Reply redirect(int status, std::optional<std::string> location);
// The same as `serve_range` after three redirects on the asked host that a client follows
// by itself: 302, 307, then 308. The 302 says things of its own (a body, a
// Content-Range from byte 0) and pads its head to about 100 kB; the answer
// pads its own to about 40 kB: each is a head of ordinary size, both
// together are not.
Reply serve_range_after_redirects(const Request& request, const std::string& content);

class TestServer {
public:
    TestServer(const TestCertificate& cert, Handler handler);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Every request received so far.
    std::vector<Request> requests() const;
    // CONNECT_TO entries sending `hosts` (port 443) to this server.
    std::vector<std::string> connect_to(const std::vector<std::string>& hosts) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace ossilan::fetch::testing
