/*
 * Implements the declared file layer on Linux as thin wrappers over POSIX calls, each failure
 * becoming an IoError from errno named after the failing call. Every open goes through one helper
 * that adds close-on-exec and hands the descriptor to an owning UniqueFd; closing takes that
 * UniqueFd by value so the descriptor is released once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "file.h"

namespace ossilan::fetch::detail {
namespace {

Result<UniqueFd, IoError> open_with(const std::filesystem::path& path, int flags) {
    // O_CLOEXEC keeps the descriptor from programs started by exec; mode 0644 applies only when
    // O_CREAT makes a file, less the umask.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(IoError::from_errno("open"));
    return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd, IoError> open_for_read(const std::filesystem::path& path) { return open_with(path, O_RDONLY); }

Result<UniqueFd, IoError> open_small_file(const std::filesystem::path& path, std::uint64_t max_size) {
    auto refuse = [&](const struct stat& st) -> std::optional<IoError> {
        // Checked first so a folder gets EISDIR, not "not a regular file"; with max_size 1024, a
        // 1025-byte file is refused.
        if (S_ISDIR(st.st_mode)) return IoError::from_code("read", EISDIR);
        if (!S_ISREG(st.st_mode)) return IoError::make(IoErrorKind::InvalidData, "not a regular file");
        if (static_cast<std::uint64_t>(st.st_size) > max_size)
            return IoError::make(IoErrorKind::InvalidData, "file is larger than " + std::to_string(max_size) + " bytes");
        return std::nullopt;
    };
    // Looked at before the open, which could block on a named pipe or act on
    // a device, and again on what was opened, in case the name changed.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno("stat"));
    if (auto refused = refuse(st)) return std::unexpected(*refused);
    // O_NONBLOCK keeps the open from waiting on a named pipe swapped in under the name, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd = OSSILAN_TRY(open_with(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno("fstat"));
    if (auto refused = refuse(st)) return std::unexpected(*refused);
    return fd;
}

Result<UniqueFd, IoError> open_for_append(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    return open_with(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
}

Result<UniqueFd, IoError> open_truncated(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

Result<std::size_t, IoError> read_some(const UniqueFd& fd, std::span<std::byte> buf) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::from_errno("read"));
    return static_cast<std::size_t>(n);
}

Result<void, IoError> write_all(const UniqueFd& fd, std::span<const std::byte> bytes) {
    // A short write advances the span: of 10 bytes, if write takes 4, the next call gets the other
    // 6; an empty buffer makes no call.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("write"));
        }
        // A zero-byte write fails instead of looping forever.
        if (n == 0) return std::unexpected(IoError::make(IoErrorKind::Other, "failed to write whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void, IoError> write_all(const UniqueFd& fd, std::string_view text) {
    return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

Result<void, IoError> truncate_to_zero(const UniqueFd& fd) {
    // The offset is not moved; on an append descriptor the next write still goes to the new end.
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(IoError::from_errno("ftruncate"));
    return {};
}

Result<void, IoError> flush_to_disk(const UniqueFd& fd) {
    if (::fdatasync(fd.get()) != 0) return std::unexpected(IoError::from_errno("fdatasync"));
    return {};
}

// Starts writeback of the range's dirty pages without waiting or flushing metadata; a length of 0
// reaches to the end of the file.
void start_writeback(const UniqueFd& fd, std::uint64_t offset, std::uint64_t length) {
    ::sync_file_range(fd.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void, IoError> close_checked(UniqueFd fd) {
    // Linux releases the descriptor even when close reports an error, so it
    // must not be closed again.
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno("close"));
    return {};
}

bool exists_at(const std::filesystem::path& path) {
    struct stat st;
    // A dangling link reports false in all three checks.
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file_at(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder_at(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void, IoError> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno("rename"));
    return {};
}

}  // namespace ossilan::fetch::detail
