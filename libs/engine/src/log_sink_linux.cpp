/*
 * Linux side of the log: file operations built on open, fstat and write, the eventfd stop signal
 * shared by the pump threads, and the pump loop. The loop copies a server pipe into the shared
 * sink until the pipe ends or the stop is followed by silence. default_log_dir passes the APPDATA
 * variable, the user data folder, the temp folder and the real user id to log_dir_for.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "log_sink.h"
#include "ossilan/base/user_data_dir.h"
#include "ossilan/engine/supervisor.h"

namespace ossilan::engine::detail {

namespace logfile {

Result<UniqueFd, IoError> open_append(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link in the file's place, and O_APPEND makes every write land at the
    // current end. Mode 0644, reduced by the umask, applies only when the file is created.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return std::unexpected(IoError::from_errno("open"));
    return fd;
}

Result<void, IoError> private_folder(const std::filesystem::path& path, std::uint32_t owner) {
    // An existing entry passes this step; the checks below decide whether it can be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(IoError::from_errno("mkdir"));
    // Looked at through a descriptor of the folder itself, so a link in its
    // place or a swap after the look changes nothing.
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(IoError::own(IoKind::InvalidData, "not a private folder"));
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(IoError::from_errno("fstat"));
    // Another owner, or any group or other permission bit, rejects the folder.
    if (st.st_uid != owner || (st.st_mode & 0077) != 0)
        return std::unexpected(IoError::own(IoKind::InvalidData, "not a private folder"));
    return {};
}

Result<std::uint64_t, IoError> size_of(const UniqueFd& file) {
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::from_errno("fstat"));
    // Seeds the sink's cap accounting with the file's existing length.
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> write_all(const UniqueFd& file, std::span<const char> bytes) {
    while (!bytes.empty()) {
        // Partial writes continue with the rest of the bytes; EINTR retries without progress.
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("write"));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace logfile

Result<PumpStop, IoError> PumpStop::make() {
    // The counter starts at 0, so the descriptor is not readable until request. Non-blocking mode
    // keeps request's write from waiting.
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return std::unexpected(IoError::from_errno("eventfd"));
    PumpStop stop;
    stop.event_ = std::make_shared<const UniqueFd>(std::move(fd));
    return stop;
}

// The count is never read back, so the signal stays up for every pump.
void PumpStop::request() const {
    // A default-made stop does nothing.
    if (!event_) return;
    const std::uint64_t one = 1;
    // Only EINTR is retried; any other write error is dropped.
    while (::write(event_->get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void pump_output(UniqueFd pipe, LogHandle log, PumpStop stop) {
    using Clock = std::chrono::steady_clock;
    constexpr auto idle_gap = std::chrono::milliseconds(50);
    constexpr auto drain_limit = std::chrono::milliseconds(500);
    std::array<char, 4096> buf;
    std::optional<Clock::time_point> drain_end;  // set once stopped
    for (;;) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        // Once draining, or when there is no stop signal, only the pipe is polled. The eventfd
        // stays readable after a stop, so polling it would return at once on every pass.
        const nfds_t count = drain_end || stop.fd() < 0 ? 1 : 2;
        // Before the stop, the poll waits with no time-out.
        int timeout = -1;
        if (drain_end) {
            // Example: with 120 ms left the poll waits 50 ms, and with 30 ms left it waits 30 ms.
            // At zero the loop ends, so draining lasts at most 500 ms.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_end - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) break;
            timeout = static_cast<int>(std::min(left, std::chrono::ceil<std::chrono::milliseconds>(idle_gap)).count());
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno == EINTR) continue;
        // While draining, a zero return means 50 ms passed without data.
        if (ready <= 0) break;  // a poll failure, or nothing more while draining
        // Set only once: after the first stop, the event is no longer polled.
        if (count == 2 && fds[1].revents != 0) drain_end = Clock::now() + drain_limit;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(pipe.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // End of data (0) or a read error ends the pump.
        if (n <= 0) break;
        // The lock is taken per chunk and held only for the sink write.
        std::lock_guard lock(log->mutex);
        if (!log->sink.write(std::span<const char>(buf.data(), static_cast<std::size_t>(n))))
            break;
    }
    // The sink reference and the pipe are released here, in that order.
    log.reset();
    pipe.reset();
}

}  // namespace ossilan::engine::detail

namespace ossilan::engine {

std::filesystem::path default_log_dir() {
    const char* appdata = std::getenv("APPDATA");
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    // A failed or relative temp path falls back to "/tmp".
    if (ec || !tmp.is_absolute()) tmp = "/tmp";
    return detail::log_dir_for(appdata ? appdata : "", user_data_dir(), tmp, ::getuid());
}

}  // namespace ossilan::engine
