/*
 * Linux versions of the start's system services: getrandom for the key, a throwaway socket to find
 * a free loopback port, and pthread_setname_np for the thread name.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>

#include "ossilan/base/unique_fd.h"
#include "system.h"

namespace ossilan::engine::detail {

Result<void, OsError> fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked or be interrupted; the loop resumes at done
        // until the span is full.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::from_errno("getrandom"));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint16_t, OsError> reserve_loopback_port() {
    // CLOEXEC keeps the socket out of the spawned server; UniqueFd closes it on every return,
    // freeing the port for the server to bind.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return std::unexpected(OsError::from_errno("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(OsError::from_errno("bind"));
    if (::listen(sock.get(), 1) != 0) return std::unexpected(OsError::from_errno("listen"));
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(OsError::from_errno("getsockname"));
    // The port arrives in network byte order.
    return ntohs(addr.sin_port);
}

void set_current_thread_name(const std::string& name) {
    // Linux allows 15 bytes plus the terminating NUL.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace ossilan::engine::detail
