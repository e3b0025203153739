/*
 * Opens, writes and rotates the size-capped server log, and chooses its folder. open creates the
 * folder, opens the file for appending and starts the size count at the file's current length.
 * write splits data at the cap; when the file is full it closes it, shifts the numbered copies
 * with rotate_files and opens a fresh file. log_line writes one newline-ended line under the
 * shared lock.
 */
#include "log_sink.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace ossilan::engine::detail {

namespace fs = std::filesystem;

Result<LogSink, IoError> LogSink::open(fs::path log_dir, std::uint64_t log_max_bytes,
                                       std::uint64_t log_keep) {
    // With a zero cap, write would rotate on every pass without ever writing and would loop
    // forever.
    if (log_max_bytes == 0)
        return std::unexpected(
            IoError::own(IoKind::InvalidInput, "log_max_bytes must be greater than 0"));
    std::error_code ec;
    fs::create_directories(log_dir, ec);
    if (ec) return std::unexpected(IoError::from_os(OsError{"mkdir", ec.value()}));
    LogSink sink;
    sink.log_file_ = OSSILAN_TRY(logfile::open_append(log_dir / log_file_name));
    // If the existing file is already past the cap, the first write rotates before it writes
    // anything.
    sink.current_size_ = OSSILAN_TRY(logfile::size_of(sink.log_file_));
    sink.log_dir_ = std::move(log_dir);
    sink.log_max_bytes_ = log_max_bytes;
    sink.log_keep_ = log_keep;
    return sink;
}

fs::path LogSink::copy_path(std::uint64_t n) const {
    return log_dir_ / (std::string(log_file_name) + "." + std::to_string(n));
}

// Outcomes of removals and renames are ignored: a copy held open elsewhere or
// missing must not stop the log.
void LogSink::rotate_files() {
    std::error_code ec;
    const fs::path current = log_dir_ / log_file_name;
    // Example with log_keep 3: copy .3 is removed, .2 becomes .3, .1 becomes .2, and the current
    // file becomes .1. With log_keep 0, the full file is simply deleted.
    if (log_keep_ > 0) {
        fs::remove(copy_path(log_keep_), ec);
        for (std::uint64_t n = log_keep_; n >= 2; --n) {
            if (fs::exists(copy_path(n - 1), ec)) fs::rename(copy_path(n - 1), copy_path(n), ec);
        }
        if (fs::exists(current, ec)) fs::rename(current, copy_path(1), ec);
    } else {
        fs::remove(current, ec);
    }
}

Result<void, IoError> LogSink::write(std::span<const char> bytes) {
    while (!bytes.empty()) {
        if (current_size_ >= log_max_bytes_) {
            // The descriptor is closed before the rename, so the renamed copy is no longer held
            // open by the sink.
            log_file_.reset();
            rotate_files();
            log_file_ = OSSILAN_TRY(logfile::open_append(log_dir_ / log_file_name));
            current_size_ = 0;
        }
        // Example: with cap 1,000, size 900 and a 250-byte write, 100 bytes go in, the file
        // rotates, and the remaining 150 start the new file.
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(log_max_bytes_ - current_size_, bytes.size()));
        OSSILAN_TRY(logfile::write_all(log_file_, bytes.first(n)));
        current_size_ += n;
        bytes = bytes.subspan(n);
    }
    return {};
}

fs::path log_dir_for(const fs::path& appdata, const std::optional<fs::path>& data_dir,
                     const fs::path& temp_dir, std::uint32_t owner) {
    // A non-empty appdata wins even when a data folder is set.
    if (!appdata.empty()) return appdata / "ossilan" / "logs";
    if (data_dir) return *data_dir / "ossilan" / "logs";
    // The temporary folder is shared: another user could plant a link or a
    // folder of their own where the log would go.
    auto own = temp_dir / ("ossilan-" + std::to_string(owner));
    // When the check fails, the empty path makes LogSink::open fail.
    if (!logfile::private_folder(own, owner)) return {};
    return own / "logs";
}

void log_line(const LogHandle& log, std::string_view text) {
    std::string line(text);
    // An empty text becomes a bare line feed. A line can still be split across two files at the
    // cap.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(log->mutex);
    (void)log->sink.write(line);
}

}  // namespace ossilan::engine::detail
