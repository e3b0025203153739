// Linux side of the setup code: the running executable and whole-file reads.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <ossilan/base/os_error.h>
#include <ossilan/base/unique_fd.h>

#include "setup/engine_files.h"

namespace ossilan::desktop {

// Resolves the /proc/self/exe link, which the kernel points at the running executable; a read
// error or an empty result gives nothing instead of a partial path.
std::optional<std::filesystem::path> running_program() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

// Reads in 64 KiB chunks until read returns 0 at end of file; a read interrupted by a signal
// (EINTR) is retried, and any other error returns the OS message.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(OsError::from_errno("open").text());
    std::string out;
    char buf[65'536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::from_errno("read").text());
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace ossilan::desktop
