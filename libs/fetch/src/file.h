// The file operations of the download, one small layer per platform
// (file_linux.cpp here). Every failure keeps the system error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "ossilan/base/result.h"
#include "ossilan/base/unique_fd.h"
#include "ossilan/fetch/error.h"

namespace ossilan::fetch::detail {

[[nodiscard]] Result<UniqueFd, IoError> open_for_read(const std::filesystem::path& path);
// Opens a regular file of at most `max_size` bytes for reading (links
// followed). Anything else fails without being opened or waited for: a named
// pipe, a device, a socket, or a larger file. A folder fails with EISDIR, as
// reading it would.
[[nodiscard]] Result<UniqueFd, IoError> open_small_file(const std::filesystem::path& path, std::uint64_t max_size);
// The opens for writing refuse a final symbolic link (the name is ours to
// write, not whatever a link points to); the refusal is an ordinary failure.
// Creates the file when absent; writes go to its end.
[[nodiscard]] Result<UniqueFd, IoError> open_for_append(const std::filesystem::path& path);
// Creates the file when absent and empties it when present.
[[nodiscard]] Result<UniqueFd, IoError> open_truncated(const std::filesystem::path& path);

// One read of at most `buf.size()` bytes; 0 at the end. An interrupted read
// is returned as an error of kind Interrupted, not retried.
[[nodiscard]] Result<std::size_t, IoError> read_some(const UniqueFd& fd, std::span<std::byte> buf);
// Writes every byte or fails.
[[nodiscard]] Result<void, IoError> write_all(const UniqueFd& fd, std::span<const std::byte> bytes);
[[nodiscard]] Result<void, IoError> write_all(const UniqueFd& fd, std::string_view text);
[[nodiscard]] Result<void, IoError> truncate_to_zero(const UniqueFd& fd);
// Hands the file's written data to the disk.
[[nodiscard]] Result<void, IoError> flush_to_disk(const UniqueFd& fd);
// Asks the system to start writing [offset, offset + length) to disk without
// waiting, so the flush at the end has little left to do. Only a hint:
// failures are ignored.
void start_writeback(const UniqueFd& fd, std::uint64_t offset, std::uint64_t length);
// Closes and reports a failing close (which can carry a late write error).
[[nodiscard]] Result<void, IoError> close_checked(UniqueFd fd);
// Metadata checks, links followed; an unreadable path counts as absent.
bool exists_at(const std::filesystem::path& path);
bool is_regular_file_at(const std::filesystem::path& path);
bool is_folder_at(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file of that name.
[[nodiscard]] Result<void, IoError> rename_replacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

}  // namespace ossilan::fetch::detail
