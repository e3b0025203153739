/*
 * Validates and builds download requests, and turns progress into throttled events with speed,
 * time left and percent. DownloadRequest::make checks the URL and the SHA-256 text before it fills
 * any field. ProgressReporter measures speed only over the current attempt: begin_attempt marks
 * where an attempt starts, and emit reads done_bytes, which is updated outside these methods
 * between calls.
 */
#include <cmath>
#include <limits>

#include "ossilan/fetch/download.h"

namespace ossilan::fetch {

Result<void, DownloadError> check_url(std::string_view url) {
    bool scheme_ok = (url.starts_with("https://") && url.size() > 8) || (url.starts_with("http://") && url.size() >= 8);
    bool clean = url.find_first_of("\n\r ") == std::string_view::npos;
    if (url.size() < 8 || !scheme_ok || !clean) return std::unexpected(download_error::BadUrl{std::string(url)});
    return {};
}

Result<DownloadRequest, DownloadError> DownloadRequest::make(std::string_view url, std::filesystem::path destination,
                                                             std::string_view sha256, std::uint64_t bytes) {
    OSSILAN_TRY(check_url(url));
    Digest digest = OSSILAN_TRY(parse_sha256(sha256));
    DownloadRequest r;
    r.url_ = std::string(url);
    r.destination_ = std::move(destination);
    r.sha256_ = digest;
    r.bytes_ = bytes;
    return r;
}

// An Io error is reduced to a Transport error holding only its text; any other error is copied as
// it is.
DownloadError copy_for_event(const DownloadError& error) {
    if (auto io = error.as<download_error::Io>()) return download_error::Transport{io->error.text()};
    return error;
}

ProgressReporter::ProgressReporter(ProgressSink sink, std::uint64_t total_bytes, MonotonicClock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), total_bytes_(total_bytes), attempt_start_(now()) {}

std::chrono::steady_clock::time_point ProgressReporter::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Clearing last_emit_ lets the first emit of the new attempt pass the throttle.
void ProgressReporter::begin_attempt() {
    attempt_start_ = now();
    attempt_offset_ = done_bytes;
    last_emit_.reset();
}

// An unforced event within throttle of the last one is dropped. Speed is the bytes since
// begin_attempt divided by the time since it, and the ETA is the remaining bytes at that speed.
// Example: going from 1000 to 3000 bytes in 2 s gives 1000 B/s, and with 10000 total the ETA is
// 7000 ms. Paused and Failed events carry no speed; a total of 0 reports 100 percent.
void ProgressReporter::emit(DownloadPhase phase, std::optional<DownloadError> payload, bool forced) {
    auto t = now();
    if (!forced && last_emit_ && t - *last_emit_ < throttle) return;
    last_emit_ = t;

    DownloadEvent event;
    event.phase = phase;
    event.payload = std::move(payload);
    event.done_bytes = done_bytes;
    event.total_bytes = total_bytes_;
    if (phase != DownloadPhase::Paused && phase != DownloadPhase::Failed) {
        double elapsed = std::chrono::duration<double>(t - attempt_start_).count();
        if (done_bytes > attempt_offset_ && elapsed > 0) {
            double s = static_cast<double>(done_bytes - attempt_offset_) / elapsed;
            if (std::isfinite(s) && s > 0) {
                event.speed = s;
                if (phase == DownloadPhase::Downloading && total_bytes_ > done_bytes) {
                    double ms = static_cast<double>(total_bytes_ - done_bytes) / s * 1000.0;
                    if (!std::isinf(ms)) {
                        double rounded = std::round(ms);  // halves away from zero
                        constexpr double limit = 18446744073709551616.0;  // 2^64
                        event.eta_ms = rounded >= limit ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(rounded);
                    }
                }
            }
        }
    }
    event.percent = done_bytes < total_bytes_
                        ? static_cast<double>(done_bytes) / static_cast<double>(total_bytes_) * 100.0
                        : 100.0;
    if (sink_) sink_(std::move(event));
}

}  // namespace ossilan::fetch
