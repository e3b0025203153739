/*
 * Linux transport for one readiness probe. connect_within parses an IPv4 or IPv6 literal and opens
 * a non-blocking socket so the connect can be bounded by poll, then switches the socket back to
 * blocking. probe_request sets TCP_NODELAY and receive and send timeouts from the same timeout,
 * writes the whole request, and hands the socket to read_probe_response through a SocketSource
 * wrapped in a BufferedReader. The UniqueFd owns the descriptor, so it is closed on every return
 * path, while SocketSource only borrows it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include "durations.h"
#include "ossilan/base/unique_fd.h"
#include "probe.h"

namespace ossilan::engine::detail {

namespace {

class SocketSource final : public ByteSource {
public:
    explicit SocketSource(int fd) : fd_(fd) {}
    Result<std::size_t, IoError> read_some(std::span<char> out) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
            // recv gives 0 at end of stream, which matches the 0 that ByteSource uses for end of
            // stream; a recv timed out by SO_RCVTIMEO fails with EAGAIN and ends the read with an
            // error.
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("recv"));
        }
    }

private:
    int fd_;
};

timeval to_timeval(Duration d) {
    // Rounding up keeps a tiny positive timeout from becoming zero; for example, 1.5 s gives
    // 1,500,000 us, split into tv_sec 1 and tv_usec 500,000.
    const auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    // A zero timeval would mean "no limit".
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

Result<UniqueFd, IoError> connect_within(const std::string& ip, std::uint16_t port, Duration timeout) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // IPv4 is tried first, then IPv6; the family that parses picks both the socket family and the
    // address length passed to connect.
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return std::unexpected(IoError::own(IoKind::InvalidInput, "invalid socket address"));
    }
    // Non-blocking, so connect returns EINPROGRESS at once instead of waiting out the kernel's own
    // connect timeout.
    UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return std::unexpected(IoError::from_errno("socket"));
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno("connect"));
        pollfd p{sock.get(), POLLOUT, 0};
        int r;
        // The deadline is fixed once, so a poll interrupted by a signal resumes with only the
        // remaining time. Milliseconds are rounded up, so 0.4 ms left still polls for 1 ms, and
        // the value is clamped to the int range that poll takes.
        const auto deadline = deadline_after(Clock::now(), timeout);
        do {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(time_left(Clock::now(), deadline));
            r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max())));
        } while (r < 0 && errno == EINTR);
        if (r < 0) return std::unexpected(IoError::from_errno("poll"));
        if (r == 0) return std::unexpected(IoError::from_os(OsError{"connect", ETIMEDOUT}));
        // Writability alone is not success: the outcome of the pending connect is read from
        // SO_ERROR, for example ECONNREFUSED when nothing listens on the port.
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
            return std::unexpected(IoError::from_errno("getsockopt"));
        if (so_error != 0) return std::unexpected(IoError::from_os(OsError{"connect", so_error}));
    }
    // Blocking mode is restored so that later send and recv calls wait, bounded by SO_SNDTIMEO and
    // SO_RCVTIMEO.
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(IoError::from_errno("fcntl"));
    return sock;
}

}  // namespace

Result<ProbeResponse, IoError> probe_request(const std::string& ip, std::uint16_t port,
                                             std::string_view path,
                                             const std::optional<std::string>& key,
                                             std::string_view body, Duration timeout) {
    // Refused before any socket exists, so nothing needs closing.
    if (timeout <= Duration::zero())
        return std::unexpected(IoError::own(IoKind::InvalidInput, "cannot set a 0 duration timeout"));
    auto sock = OSSILAN_TRY(connect_within(ip, port, timeout));
    const int one = 1;
    // Sends the small request at once instead of holding it back for coalescing.
    if (::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return std::unexpected(IoError::from_errno("setsockopt"));
    // The same timeout bounds the connect and then each single send and recv, so the whole
    // exchange can take several times the timeout.
    const timeval tv = to_timeval(timeout);
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(IoError::from_errno("setsockopt"));

    const std::string request = probe_request_bytes(path, port, key, body);
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may write only part of the request, so the loop resumes from the sent offset.
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("send"));
        }
        sent += static_cast<std::size_t>(n);
    }
    // source borrows the descriptor owned by sock, which outlives it and closes it when the
    // function returns.
    SocketSource source(sock.get());
    BufferedReader reader(source);
    return read_probe_response(reader);
}

}  // namespace ossilan::engine::detail
