/*
 * Downloads one file with resume, pause and cancel, then checks its SHA-256 before moving it onto
 * the destination. DownloadJob::run first settles a destination that already exists and a partial
 * file that already holds every byte. Otherwise transfer_loop makes one ranged_get per attempt.
 * For each attempt, receive appends the body to the partial file and counts reporter_.done_bytes,
 * which is also the next request's offset. A sidecar describing the request is written before the
 * partial file is touched; a cancel removes the partial files, while an interruption keeps them.
 */
#include "ossilan/fetch/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "file.h"

namespace ossilan::fetch {
namespace fs = std::filesystem;
namespace {

using namespace download_error;

// The read buffer's size and the most one body read asks for; the last read asks only for the
// bytes still missing.
constexpr std::size_t piece_size = 65'536;
// Written data is handed to the disk in steps of this size while the
// transfer runs, so the flush at the end of a large file does not stall.
constexpr std::uint64_t writeback_step = 16u << 20;

// How an attempt ended without error: Complete goes on to verification, Paused makes transfer_loop
// try again after the pause, Interrupted ends the download keeping the partial file.
enum class TransferOutcome { Complete, Paused, Interrupted };



// The destination's folder, taken from its partial file, which sits beside it
// ("dir/m.gguf/" lives in "dir", like "dir/m.gguf"); "." when it has none.
fs::path folder_of(const PartialPaths& paths) {
    fs::path parent = paths.part.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

class DownloadJob {
public:
    // The agent is chosen once from the request's URL and serves every attempt; an empty
    // hooks.clock makes now() use the steady clock.
    DownloadJob(const DownloadRequest& request, const TransferControl& control, const SpaceProbe& space_probe,
                const ProgressSink& sink, const DownloadTestHooks& hooks, PartialPaths paths)
        : request_(request),
          control_(control),
          space_probe_(space_probe),
          clock_(hooks.clock),
          paths_(std::move(paths)),
          reporter_(sink, request.bytes(), hooks.clock),
          agent_(agent_for(request.url(), hooks.routing)) {}

    Result<void, DownloadError> run();

private:
    using Outcome = Result<TransferOutcome, DownloadError>;

    std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    void event(DownloadPhase phase, std::optional<DownloadError> payload = std::nullopt) {
        reporter_.emit(phase, std::move(payload), true);
    }
    // Reports a Failed event with a copy of the error and returns the error; errors returned
    // without passing here reach the caller with no Failed event.
    std::unexpected<DownloadError> fail(DownloadError error) {
        reporter_.emit(DownloadPhase::Failed, copy_for_event(error), true);
        return std::unexpected(std::move(error));
    }
    std::unexpected<DownloadError> cancelled() {
        remove_partials(paths_);
        return fail(Cancelled{});
    }

    Result<void, DownloadError> store_sidecar() {
        auto r = write_sidecar(paths_.meta, Sidecar{request_.url(), to_hex(request_.sha256()), request_.bytes()});
        if (!r) return std::unexpected(DownloadError(r.error()));
        return {};
    }

    Result<void, DownloadError> ensure_space(std::uint64_t needed);
    Result<void, DownloadError> transfer_loop();
    Outcome attempt(bool pause_shown);
    Outcome receive(RangedResponse& response, bool truncate);
    Result<void, DownloadError> verify_and_finalize();

    const DownloadRequest& request_;
    const TransferControl& control_;
    const SpaceProbe& space_probe_;
    MonotonicClock clock_;
    PartialPaths paths_;
    ProgressReporter reporter_;
    Agent agent_;
};

Result<void, DownloadError> DownloadJob::run() {
    OSSILAN_TRY(check_url(request_.url()));
    fs::path folder = folder_of(paths_);
    if (!detail::is_folder_at(folder))
        return std::unexpected(DownloadError(IoError::make(
            IoErrorKind::NotFound, "destination directory " + folder.string() + " does not exist")));
    if (control_.is_cancelled()) return cancelled();

    const std::uint64_t size = request_.bytes();
    // An existing destination is only hashed, never fetched again: a match removes leftover
    // partial files and reports Done, a mismatch fails with HashMismatch and leaves the file in
    // place.
    if (detail::is_regular_file_at(request_.destination())) {
        // Already there, or a foreign file that must not be overwritten.
        reporter_.done_bytes = size;
        reporter_.begin_attempt();
        event(DownloadPhase::Downloading);
        event(DownloadPhase::Verifying);
        auto digest = sha256_file(request_.destination());
        if (!digest) return fail(digest.error());
        if (*digest != request_.sha256())
            return fail(HashMismatch{to_hex(request_.sha256()), to_hex(*digest)});
        ::unlink(paths_.part.c_str());
        ::unlink(paths_.meta.c_str());
        event(DownloadPhase::Done);
        return {};
    }

    // The byte to continue from, judged from the partial files; zero means starting afresh.
    auto offset = resume_offset(request_);
    if (!offset) return std::unexpected(DownloadError(offset.error()));
    // Nothing to keep: a lone sidecar or a stale, foreign partial file goes.
    if (*offset == 0) remove_partials(paths_);
    reporter_.done_bytes = *offset;

    // Nothing is left to fetch. Held bytes are simply verified; for a zero-byte file the sidecar
    // is written and an empty partial file is created and closed at once, so verify_and_finalize
    // still hashes and renames it into an empty destination.
    if (*offset == size) {
        OSSILAN_TRY(ensure_space(0));
        if (size > 0) return verify_and_finalize();
        OSSILAN_TRY(store_sidecar());
        auto part = detail::open_truncated(paths_.part);
        if (!part) return std::unexpected(DownloadError(part.error()));
        part->reset();
        return verify_and_finalize();
    }
    // Only the missing bytes need room: a 10 GB file with 4 GB held asks for 6 GB.
    OSSILAN_TRY(ensure_space(size - *offset));
    return transfer_loop();
}

Result<void, DownloadError> DownloadJob::ensure_space(std::uint64_t needed) {
    auto available = space_probe_(folder_of(paths_));
    if (!available) return std::unexpected(DownloadError(available.error()));
    // The caller has already kept its own margin; equal is enough.
    if (needed > *available) return fail(InsufficientDisk{needed, *available});
    return {};
}

Result<void, DownloadError> DownloadJob::transfer_loop() {
    bool pause_shown = false;  // the last attempt ended with a Paused event
    while (true) {
        Outcome outcome = attempt(pause_shown);
        if (!outcome) {
            if (outcome.error().kind() == DownloadErrorKind::Cancelled) return cancelled();
            return fail(std::move(outcome).error());
        }
        switch (*outcome) {
        case TransferOutcome::Paused:
            event(DownloadPhase::Paused);
            pause_shown = true;
            continue;  // the next attempt waits for resume or cancel
        case TransferOutcome::Interrupted:
            // An interruption is shown as a pause carrying the Interrupted error, and the download
            // returns without another attempt; the partial file stays for a later call to resume
            // from.
            event(DownloadPhase::Paused, DownloadError(Interrupted{}));
            return std::unexpected(DownloadError(Interrupted{}));
        case TransferOutcome::Complete:
            return verify_and_finalize();
        }
    }
}

DownloadJob::Outcome DownloadJob::attempt(bool pause_shown) {
    // A pause that came while an earlier request was under way (and ended
    // with it as an interruption) has not been shown yet; without a Paused
    // event here the view would go on showing a download while this waits.
    OSSILAN_TRY(control_.wait_while_paused([&] {
        if (!pause_shown) event(DownloadPhase::Paused);
    }));
    if (control_.is_cancelled()) return std::unexpected(DownloadError(Cancelled{}));
    reporter_.begin_attempt();
    event(DownloadPhase::Downloading);

    const std::uint64_t size = request_.bytes();
    // A pause or cancel does not end the request; it runs until it answers or
    // fails, its waits bounded by the agent's timeouts.
    auto got = ranged_get(agent_, request_.url(), reporter_.done_bytes);
    if (!got) {
        if (control_.is_cancelled()) return std::unexpected(DownloadError(Cancelled{}));
        auto kind = got.error().kind();
        // A transport or I/O failure while a partial file exists is an interruption, so the held
        // bytes survive; without a partial file, or for an HTTP status, the error fails the
        // download.
        if ((kind == DownloadErrorKind::Transport || kind == DownloadErrorKind::Io) && detail::is_regular_file_at(paths_.part))
            return TransferOutcome::Interrupted;
        return std::unexpected(std::move(got).error());
    }
    RangedResponse& response = *got;
    if (control_.is_cancelled()) return std::unexpected(DownloadError(Cancelled{}));

    bool truncate = false;
    switch (response.status) {
    case 200:
        // The whole file again: start over unless its length is another one.
        if (response.content_length && *response.content_length != size)
            return std::unexpected(DownloadError(SizeMismatch{size, *response.content_length}));
        // Held bytes are discarded: with 4096 bytes on disk a 200 answer sets done_bytes to 0 and
        // has receive truncate the partial file before writing.
        if (reporter_.done_bytes > 0) {
            reporter_.done_bytes = 0;
            truncate = true;
        }
        break;
    // The answer must continue exactly where the partial file ends and describe a file of the
    // requested size: with 4096 bytes held and a size of 10000, only a Content-Range starting at
    // 4096 with object size 10000 passes.
    case 206: {
        if (!response.content_range) return std::unexpected(DownloadError(Transport{"HTTP 206 response had no Content-Range"}));
        const ContentRange& range = *response.content_range;
        if (!range.object_size)
            return std::unexpected(DownloadError(Transport{"HTTP 206 response did not include the object size"}));
        if (*range.object_size != size) return std::unexpected(DownloadError(SizeMismatch{size, *range.object_size}));
        if (range.start != reporter_.done_bytes)
            return std::unexpected(DownloadError(Transport{"server resumed at byte " + std::to_string(range.start) +
                                                           ", expected " + std::to_string(reporter_.done_bytes)}));
        break;
    }
    case 416:
        // A 416 counts as complete only when done_bytes already reaches the size; short of it, it
        // is an HTTP error.
        if (reporter_.done_bytes < size) return std::unexpected(DownloadError(HttpStatus{416, "range not satisfiable"}));
        return TransferOutcome::Complete;
    default:
        return std::unexpected(DownloadError(HttpStatus{response.status, ""}));
    }
    return receive(response, truncate);
}

DownloadJob::Outcome DownloadJob::receive(RangedResponse& response, bool truncate) {
    auto io = [](const IoError& e) { return std::unexpected(DownloadError(e)); };
    // The sidecar is on disk before the partial file is touched.
    OSSILAN_TRY(store_sidecar());
    auto opened = detail::open_for_append(paths_.part);
    if (!opened) return io(opened.error());
    UniqueFd part = std::move(*opened);
    if (truncate)
        if (auto r = detail::truncate_to_zero(part); !r) return io(r.error());

    // Every ending except a cancel or an I/O failure flushes the partial file first, so the bytes
    // counted in done_bytes are on disk before any resume from them.
    auto flushed = [&](TransferOutcome outcome) -> Outcome {
        if (auto r = detail::flush_to_disk(part); !r) return io(r.error());
        return outcome;
    };

    const std::uint64_t size = request_.bytes();
    std::vector<std::byte> buf(piece_size);
    auto last_data = now();
    std::uint64_t written = 0, written_back = 0;
    while (true) {
        // Completion is checked before pause and cancel, so a pause arriving with the last byte
        // still leads to verification.
        if (reporter_.done_bytes >= size) return flushed(TransferOutcome::Complete);
        if (control_.is_cancelled()) return std::unexpected(DownloadError(Cancelled{}));
        if (control_.is_paused()) return flushed(TransferOutcome::Paused);

        // With a size of 100000 and 65536 bytes held, want is 34464, so no byte past the file's
        // end is ever read.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, size - reporter_.done_bytes));
        auto n = response.body.read(std::span(buf).first(want));
        if (n && *n > 0) {
            last_data = now();
            if (auto r = detail::write_all(part, std::span<const std::byte>(buf).first(*n)); !r) return io(r.error());
            reporter_.done_bytes += *n;
            written += *n;
            // Write-back of the file so far is started after each further 16 MiB written.
            if (written - written_back >= writeback_step) {
                detail::start_writeback(part, 0, 0);  // 0: up to the end of the file
                written_back = written;
            }
            reporter_.emit(DownloadPhase::Downloading, std::nullopt, false);
            continue;
        }
        if (n) return flushed(reporter_.done_bytes < size ? TransferOutcome::Interrupted : TransferOutcome::Complete);
        switch (n.error().kind) {
        case IoErrorKind::Interrupted:
            continue;
        // A read timeout alone does not end the attempt; it ends only once stalled_too_long finds
        // no data since last_data for the stall limit.
        case IoErrorKind::TimedOut:
        case IoErrorKind::WouldBlock:
            if (stalled_too_long(last_data, now())) return flushed(TransferOutcome::Interrupted);
            // Still waiting: the falling speed is worth showing.
            reporter_.emit(DownloadPhase::Downloading, std::nullopt, false);
            continue;
        default:
            return flushed(TransferOutcome::Interrupted);
        }
    }
}

// Cancel is checked before hashing and again before the rename, so one that comes during the hash
// still removes the partial files. A mismatch removes them too, so the next run starts from zero.
Result<void, DownloadError> DownloadJob::verify_and_finalize() {
    if (control_.is_cancelled()) return cancelled();
    reporter_.done_bytes = request_.bytes();
    event(DownloadPhase::Verifying);
    auto digest = sha256_file(paths_.part);
    if (!digest) return fail(digest.error());
    if (*digest != request_.sha256()) {
        remove_partials(paths_);
        return fail(HashMismatch{to_hex(request_.sha256()), to_hex(*digest)});
    }
    if (control_.is_cancelled()) return cancelled();
    if (auto r = detail::rename_replacing(paths_.part, request_.destination()); !r) return fail(r.error());
    ::unlink(paths_.meta.c_str());
    event(DownloadPhase::Done);
    return {};
}

}  // namespace

// The gap is cut to whole seconds, rounded down, before the comparison, so 29.9 s counts as 29 s.
bool stalled_too_long(std::chrono::steady_clock::time_point last_data, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - last_data) >= stall_limit;
}

Result<void, DownloadError> download_resumable(const DownloadRequest& request, const TransferControl& control,
                                               const SpaceProbe& space_probe, const ProgressSink& sink,
                                               const DownloadTestHooks& hooks) {
    // Partial paths that cannot be derived fail here, before any event is reported.
    auto paths = partial_paths(request.destination());
    if (!paths) return std::unexpected(DownloadError(paths.error()));
    DownloadJob job(request, control, space_probe, sink, hooks, std::move(*paths));
    return job.run();
}

}  // namespace ossilan::fetch
