// Resumable, verified download of one model file.
//
// `download_resumable` brings a file into place: it accepts a destination that
// is already there with the right digest, resumes the ".part" file of an
// earlier run when its ".part.meta" sidecar matches, checks free space, fetches
// the missing bytes in attempts that a shared `TransferControl` can pause,
// resume and cancel, verifies the SHA-256 and renames the file into place.
//
//     auto request = OSSILAN_TRY(DownloadRequest::make(url, dest, sha_text, size));
//     TransferControl control;  // a copy goes to whoever pauses or cancels
//     auto r = download_resumable(request, control, available_space,
//                                 [](DownloadEvent e) { ... });
//
// Everything runs on the caller's (blocking worker) thread; events reach the
// sink synchronously on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ossilan/base/result.h"
#include "ossilan/fetch/error.h"
#include "ossilan/fetch/hash.h"
#include "ossilan/fetch/http.h"

namespace ossilan::fetch {

// ---- Request ---------------------------------------------------------------

// The validated input of one download. Built only by `make`.
class DownloadRequest {
public:
    // Checks the URL (`check_url`, so a bad URL wins over a bad digest) and
    // the digest text (`parse_sha256`). The size is taken as it is, 0 included.
    [[nodiscard]] static Result<DownloadRequest, DownloadError> make(std::string_view url,
                                                                    std::filesystem::path destination,
                                                                    std::string_view sha256, std::uint64_t bytes);

    const std::string& url() const { return url_; }
    const std::filesystem::path& destination() const { return destination_; }
    const Digest& sha256() const { return sha256_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    DownloadRequest() = default;
    std::string url_;
    std::filesystem::path destination_;
    Digest sha256_{};
    std::uint64_t bytes_ = 0;
};

// Accepts "https://" followed by at least one byte, or "http://" followed by
// at least one byte, with no line feed, carriage return or space anywhere.
// Case-sensitive; anything else is `BadUrl` carrying the text unchanged.
[[nodiscard]] Result<void, DownloadError> check_url(std::string_view url);

// ---- Progress --------------------------------------------------------------

enum class DownloadPhase : std::uint8_t { Downloading, Paused, Verifying, Done, Failed };

struct DownloadEvent {
    DownloadPhase phase = DownloadPhase::Downloading;
    // Set on Failed events and on the Paused event of an interruption.
    std::optional<DownloadError> payload;
    std::optional<double> speed;  // bytes per second over the current attempt
    std::optional<std::uint64_t> eta_ms;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    double percent = 0;  // 0 to 100
};

// The error as an event carries it: every variant copied, except that `Io`
// becomes `Transport` with the I/O error's text.
DownloadError copy_for_event(const DownloadError& error);

using ProgressSink = std::function<void(DownloadEvent)>;
// A monotonic clock; tests pass one they drive.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Builds the events of one download job: speed and remaining time over the
// current attempt, percentage, and a 200 ms throttle on unforced events.
// Used on the job's thread only.
class ProgressReporter {
public:
    static constexpr std::chrono::milliseconds throttle{200};

    ProgressReporter(ProgressSink sink, std::uint64_t total_bytes, MonotonicClock clock = {});

    // Starts an attempt: speed is measured from here and the next unforced
    // event goes through at once.
    void begin_attempt();
    // Builds one event and hands it to the sink, or drops an unforced one
    // that comes less than 200 ms after the last delivered event.
    void emit(DownloadPhase phase, std::optional<DownloadError> payload, bool forced);

    std::uint64_t done_bytes = 0;  // set by the job before each event

private:
    std::chrono::steady_clock::time_point now() const;

    ProgressSink sink_;
    MonotonicClock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_emit_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t attempt_offset_ = 0;
    std::chrono::steady_clock::time_point attempt_start_;
};

// ---- Transfer control ------------------------------------------------------

enum class TransferState : std::uint8_t { Running, Paused, CancelRequested };

// The shared pause, resume and cancel handle of one download. Copies share
// one state; every change is made under its lock and wakes all waiters, so a
// resume or cancel can never be lost between the job's test and its wait.
// Cancel is final. One control serves one download.
class TransferControl {
public:
    TransferControl();

    void pause();   // Running -> Paused; otherwise no change
    void resume();  // Paused -> Running; otherwise no change
    void cancel();  // any -> CancelRequested

    bool is_cancelled() const;
    bool is_paused() const;
    TransferState state() const;

    // Blocks while paused. Success when running, `Cancelled` when cancelled.
    // `before_waiting`, when given, is called once, without the lock, when
    // the control is found paused and the wait is about to begin.
    [[nodiscard]] Result<void, DownloadError> wait_while_paused(
        const std::function<void()>& before_waiting = {}) const;

private:
    struct Shared {
        mutable std::mutex lock;
        mutable std::condition_variable changed;
        TransferState state = TransferState::Running;
    };
    void set(TransferState from_required, TransferState to, bool any);
    std::shared_ptr<Shared> shared_;
};

// ---- Partial-download files ------------------------------------------------

// Beside a destination named N: "N.part" (the bytes so far) and "N.part.meta"
// (the sidecar). "N.part.meta.tmp" exists only while the sidecar is rewritten.
struct PartialPaths {
    std::filesystem::path part;
    std::filesystem::path meta;
};

// InvalidInput "destination has no file name" when the last part of
// `destination` is not a file name (empty, a root, "." or "..").
[[nodiscard]] Result<PartialPaths, IoError> partial_paths(const std::filesystem::path& destination);

// Which download a partial file belongs to.
struct Sidecar {
    std::string url;
    std::string sha256;  // digest text
    std::uint64_t bytes = 0;
    friend bool operator==(const Sidecar&, const Sidecar&) = default;
};

inline constexpr std::string_view sidecar_magic = "ossilan-part-1";

// Writes the four lines to "<meta>.tmp", flushes it to disk and renames it over
// `meta`, so a reader sees either the old or the complete new sidecar. On a
// failure the old sidecar is untouched (the ".tmp" file may remain).
[[nodiscard]] Result<void, IoError> write_sidecar(const std::filesystem::path& meta, const Sidecar& sidecar);

// Absent when `meta` does not exist; an I/O error when it cannot be read or is
// not UTF-8; InvalidData with a text naming the fault when it is malformed.
[[nodiscard]] Result<std::optional<Sidecar>, IoError> read_sidecar(const std::filesystem::path& meta);

// The value of "<key>=<value>" or the text of what is wrong with the line.
[[nodiscard]] Result<std::string, std::string> sidecar_field(std::optional<std::string_view> line,
                                                             std::string_view key);

// Bytes of an earlier partial download of `request` that can be kept: 0 unless
// a partial file and a sidecar of this very download exist and the partial
// file is not longer than the model. Errors only for a destination without a
// file name or a partial file that vanishes between its two checks.
[[nodiscard]] Result<std::uint64_t, IoError> resume_offset(const DownloadRequest& request);

// Removes the partial file, the sidecar and the temporary sidecar, ignoring
// every failure.
void remove_partials(const PartialPaths& paths);

// ---- The job ---------------------------------------------------------------

// Bytes free for the caller on the volume of a folder (normally
// `available_space`).
using SpaceProbe = std::function<Result<std::uint64_t, IoError>(const std::filesystem::path&)>;

// Reads slower than this since the last data end an attempt as interrupted.
inline constexpr std::chrono::seconds stall_limit{30};

// True when at least `stall_limit` whole seconds have passed since
// `last_data`.
bool stalled_too_long(std::chrono::steady_clock::time_point last_data, std::chrono::steady_clock::time_point now);

// What tests change: routing to a loopback server and the clock. The product
// passes nothing.
struct DownloadTestHooks {
    TestRouting routing;
    MonotonicClock clock;
};

// Brings `request` into place. Returns success once the destination holds the
// verified file, or the one error that ended the download (`Interrupted` after
// the server or network stopped delivering, with the flushed partial file
// kept for a later call; `Cancelled` with the partial files removed).
[[nodiscard]] Result<void, DownloadError> download_resumable(const DownloadRequest& request,
                                                             const TransferControl& control,
                                                             const SpaceProbe& space_probe,
                                                             const ProgressSink& sink,
                                                             const DownloadTestHooks& hooks = {});

}  // namespace ossilan::fetch
