/*
 * A small blocking HTTP/1.1 POST client for loopback servers. It uses a non-blocking socket with a
 * poll timeout on each wait. post_json connects, sends a JSON body with an optional bearer key and
 * "Connection: close", then reads until the server closes. It then splits out the status code and
 * header block, and decodes a chunked body when the headers say so. has_inference_marker reports
 * whether a response body contains one of several completion fields.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "ossilan/base/unique_fd.h"

namespace ossilan::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Retries poll after EINTR with the full timeout again. The timeout therefore bounds each wait,
// not the whole request.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// Decodes a chunked body; nothing when it is malformed or cut short.
std::optional<std::string> dechunk(std::string_view raw) {
    std::string out;
    for (;;) {
        auto eol = raw.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        std::size_t size = 0;
        auto line = raw.substr(0, eol);
        // Only the leading hex digits are read, so "5;ext" still gives size 5.
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (ec != std::errc{} || end == line.data()) return std::nullopt;
        raw.remove_prefix(eol + 2);
        if (size == 0) return out;
        // The data must be followed by two more bytes, the chunk's CRLF, which are skipped without
        // being checked.
        if (raw.size() < size + 2) return std::nullopt;
        out.append(raw.substr(0, size));
        raw.remove_prefix(size + 2);
    }
}

// Lowercases the whole header block, so the needle must be lowercase to match. The match is exact
// text, including the single space after the colon.
bool header_has(std::string_view head, std::string_view needle) {
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(needle) != std::string::npos;
}

}  // namespace

std::optional<HttpResponse> post_json(std::uint16_t port, std::string_view path,
                                      std::string_view body,
                                      std::optional<std::string_view> bearer,
                                      std::chrono::milliseconds timeout) {
    // Non-blocking, so connect, send and recv can each be bounded by poll.
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS means the connect is still pending. Writability plus SO_ERROR then tell whether
    // it succeeded, and a refused port yields nothing.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS || !wait_for(fd.get(), POLLOUT, timeout)) return std::nullopt;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return std::nullopt;
    }

    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (bearer) request += "Authorization: Bearer " + std::string(*bearer) + "\r\n";
    request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // "Connection: close" makes the server mark the end of the response by closing, which is how
    // the read loop stops when recv returns 0.
    request += "Connection: close\r\n\r\n";
    request += body;
    std::string_view rest = request;
    while (!rest.empty()) {
        if (!wait_for(fd.get(), POLLOUT, timeout)) return std::nullopt;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }

    std::string raw;
    std::array<char, 16384> buf{};
    for (;;) {
        // A timeout at any point discards data already read and gives nothing.
        if (!wait_for(fd.get(), POLLIN, timeout)) return std::nullopt;
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        raw.append(buf.data(), static_cast<std::size_t>(n));
    }

    // "HTTP/1.1 200 OK\r\n..."
    auto head_end = raw.find("\r\n\r\n");
    // The length check guarantees that bytes 9 to 11 exist. In "HTTP/1.1 200 OK" those bytes are
    // "200".
    if (head_end == std::string::npos || !raw.starts_with("HTTP/1.") || raw.size() < 12)
        return std::nullopt;
    HttpResponse response;
    auto [end, ec] = std::from_chars(raw.data() + 9, raw.data() + 12, response.status);
    if (ec != std::errc{}) return std::nullopt;
    auto status_end = raw.find("\r\n");
    // The header block starts after the status line and keeps the CRLF of its last header line.
    response.headers = raw.substr(status_end + 2, head_end - status_end);
    std::string_view payload = std::string_view(raw).substr(head_end + 4);
    if (header_has(response.headers, "transfer-encoding: chunked")) {
        auto decoded = dechunk(payload);
        if (!decoded) return std::nullopt;
        response.body = std::move(*decoded);
    } else {
        response.body = payload;
    }
    return response;
}

// A plain substring search, with no JSON parsing.
bool has_inference_marker(std::string_view body) {
    for (std::string_view marker : {R"("choices")", R"("tokens_predicted")", R"("completion_tokens")"})
        if (body.find(marker) != std::string_view::npos) return true;
    return false;
}

}  // namespace ossilan::e2e
