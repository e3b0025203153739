// The server log: "llama-server.log" in the log folder, holding the server's
// raw standard output and standard error and the supervisor's own lines.
//
// The file is capped at `log_max_bytes`; when full it is rotated into
// `log_keep` numbered copies ("llama-server.log.1" the most recent). One sink
// per supervisor is shared by the supervisor thread (`log_line`) and the two
// pump threads of the running server (`pump_output`); every use holds the
// sink's own lock, which is never held together with another engine lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "io_error.h"
#include "ossilan/base/result.h"
#include "ossilan/base/unique_fd.h"

namespace ossilan::engine::detail {

inline constexpr std::string_view log_file_name = "llama-server.log";

class LogSink {
public:
    // Creates `log_dir` with its parents and opens the log for appending
    // (created when missing, never truncated); `current_size` starts at its
    // length. Fails with kind InvalidInput "log_max_bytes must be greater
    // than 0", or with the system's error. An empty `log_dir`, the mark of a
    // folder that cannot be used, fails to be created ("Invalid argument").
    [[nodiscard]] static Result<LogSink, IoError> open(std::filesystem::path log_dir,
                                                       std::uint64_t log_max_bytes,
                                                       std::uint64_t log_keep);

    // Appends `bytes`, never taking the file past the cap: a full file is
    // rotated first, and a large write is split across files. On a failed
    // write the piece is not counted. Call with the owner's lock held.
    [[nodiscard]] Result<void, IoError> write(std::span<const char> bytes);

    std::uint64_t current_size() const { return current_size_; }
    bool has_file() const { return static_cast<bool>(log_file_); }

private:
    LogSink() = default;
    void rotate_files();
    std::filesystem::path copy_path(std::uint64_t n) const;

    UniqueFd log_file_;
    std::filesystem::path log_dir_;
    std::uint64_t log_max_bytes_ = 1;
    std::uint64_t log_keep_ = 0;
    std::uint64_t current_size_ = 0;
};

// A sink with its lock, shared by the supervisor thread and the pump threads.
struct SharedLog {
    explicit SharedLog(LogSink s) : sink(std::move(s)) {}
    std::mutex mutex;
    LogSink sink;
};
using LogHandle = std::shared_ptr<SharedLog>;

// Writes `text` plus a line feed when it does not end in one. Failures are
// ignored.
void log_line(const LogHandle& log, std::string_view text);

// Tells the pump threads of one process that it is gone. A process that left
// the group may still hold the pipes, so the pumps cannot count on end of
// data: once told, a pump copies what is still coming for a short while and
// ends. Copies share one signal; a default-made one never fires.
class PumpStop {
public:
    PumpStop() = default;
    [[nodiscard]] static Result<PumpStop, IoError> make();
    void request() const;
    int fd() const { return event_ ? event_->get() : -1; }

private:
    std::shared_ptr<const UniqueFd> event_;
};

// Body of one pump thread: copies what the pipe delivers into the log, one
// sink write per read of up to 4,096 bytes, until end of data, a read error, a
// failed write, or `stop` followed by 50 ms without data (at most 500 ms).
// Interrupted reads are retried. Closes the pipe at the end.
void pump_output(UniqueFd pipe, LogHandle log, PumpStop stop);

// The log folder for the places the program can use: `appdata` when not
// empty, else <data_dir>/ossilan/logs, else, with no data folder, "logs" in
// "ossilan-<owner>" of `temp_dir`: a folder of the user's own, made when
// missing (see `logfile::private_folder`). Empty when that folder fails its
// check, which `LogSink::open` refuses. `default_log_dir` with seams.
std::filesystem::path log_dir_for(const std::filesystem::path& appdata,
                                  const std::optional<std::filesystem::path>& data_dir,
                                  const std::filesystem::path& temp_dir, std::uint32_t owner);

// Platform file operations of the sink.
namespace logfile {
// Opens for appending, created when missing; a link in the file's place is
// refused, so nobody can point the log at another file.
[[nodiscard]] Result<UniqueFd, IoError> open_append(const std::filesystem::path& path);
// Makes `path` a folder for `owner` alone: created with mode 0700 when
// missing. An existing one must be a folder, not a link, owned by `owner` and
// closed to everyone else; otherwise kind InvalidData "not a private folder".
[[nodiscard]] Result<void, IoError> private_folder(const std::filesystem::path& path,
                                                   std::uint32_t owner);
[[nodiscard]] Result<std::uint64_t, IoError> size_of(const UniqueFd& file);
[[nodiscard]] Result<void, IoError> write_all(const UniqueFd& file, std::span<const char> bytes);
}  // namespace logfile

}  // namespace ossilan::engine::detail
