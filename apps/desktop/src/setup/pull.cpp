/*
 * Runs the "pull" command: the coroutine looks up the catalog row, resolves the models folder,
 * claims the shared Transfer slot and hands download_model to a blocking worker. The job repeats
 * inspect's measurements at the moment of download and refuses to start when the page's offset is
 * stale. It then takes the cross-process lock and drives the resumable download. Each download
 * event becomes a progress record on the page's channel, and each download error becomes one of
 * the command's error names.
 */
#include "setup/pull.h"

#include <cmath>

#include <ossilan/webapp/runtime.h>

#include "setup/download_lock.h"
#include "setup/engine_files.h"
#include "setup/models.h"

namespace ossilan::desktop {

namespace fs = std::filesystem;

nlohmann::ordered_json pull_progress_json(const PullProgress& progress) {
    nlohmann::ordered_json out;
    out["phase"] = progress.phase;
    out["done"] = progress.done;
    // JSON has no NaN or infinity, so such a speed is sent as null, like an absent one.
    out["speed"] = progress.speed && std::isfinite(*progress.speed) ? nlohmann::ordered_json(*progress.speed)
                                                                     : nlohmann::ordered_json(nullptr);
    return out;
}

std::optional<PullProgress> progress_record(const fetch::DownloadEvent& event) {
    // Every record carries the event's byte count and speed; only the phase text differs.
    auto record = [&](std::string phase) { return PullProgress{std::move(phase), event.done_bytes, event.speed}; };
    switch (event.phase) {
        case fetch::DownloadPhase::Downloading: return record("downloading");
        case fetch::DownloadPhase::Paused:
            if (event.payload) return std::nullopt;  // an interruption: retried, not shown
            return record("paused");
        case fetch::DownloadPhase::Verifying: return record("verifying");
        case fetch::DownloadPhase::Done:
        case fetch::DownloadPhase::Failed: return std::nullopt;
    }
    return std::nullopt;
}

fetch::ProgressSink forward_progress(webapp::Channel channel) {
    return [channel = std::move(channel)](fetch::DownloadEvent event) {
        // The send's result is discarded, so a page channel that cannot be written does not end
        // the download.
        if (auto record = progress_record(event)) (void)channel.send(pull_progress_json(*record));
    };
}

ErrorName download_error_name(const fetch::DownloadError& error) {
    using K = fetch::DownloadErrorKind;
    switch (error.kind()) {
        case K::InsufficientDisk: return ErrorName::Space;
        case K::HashMismatch: return ErrorName::Fingerprint;
        case K::Cancelled: return ErrorName::Cancelled;
        case K::Interrupted: return ErrorName::Interrupted;
        case K::BadSha256: return ErrorName::Interrupted;
        case K::BadUrl: return ErrorName::Interrupted;
        case K::SizeMismatch: return ErrorName::Fingerprint;
        case K::HttpStatus: return ErrorName::Interrupted;
        case K::Transport: return ErrorName::Interrupted;
        case K::Io: return ErrorName::Storage;
    }
    return ErrorName::Interrupted;
}

Result<void, ErrorName> download_model(const CommandDeps& deps, const fs::path& models_folder, const CatalogModel& row,
                                       const webapp::Channel& progress, const fetch::TransferControl& control,
                                       std::uint64_t offset) {
    OSSILAN_TRY(check_engine(deps.program));
    auto request = model_request(row, models_folder);
    if (!request) return std::unexpected(download_error_name(request.error()));
    auto current = fetch::resume_offset(*request);
    if (!current) return std::unexpected(ErrorName::Storage);
    // The page starts a pull with the partial size it saw; if the file on disk differs, e.g. 400
    // on screen and 700 on disk, the job answers "changed" instead of going on from a size the
    // page never showed.
    if (*current != offset) return std::unexpected(ErrorName::Changed);
    auto free = deps.available_space(models_folder);
    if (!free) return std::unexpected(ErrorName::Storage);
    const auto budget = deps.probe_hardware().budget_mib;
    // The download needs a known budget, so an absent one is refused here as "unknown".
    if (!budget) return std::unexpected(ErrorName::Unknown);
    if (*budget < memory_need(row)) return std::unexpected(ErrorName::Memory);
    // Only the bytes not yet on disk count against the free space.
    if (short_of_space(row.bytes - *current, *free)) return std::unexpected(ErrorName::Space);
    std::error_code ec;
    fs::create_directories(models_folder, ec);
    if (ec) return std::unexpected(ErrorName::Storage);
    // Held until the last attempt has ended: another process downloading
    // into this folder makes this one "busy", and no file is touched.
    const DownloadLock lock = OSSILAN_TRY(DownloadLock::try_take(models_folder));

    const fetch::ProgressSink sink = forward_progress(progress);
    const fetch::DownloadTestHooks hooks{deps.routing, {}};
    auto result = fetch::download_resumable(*request, control, deps.available_space, sink, hooks);
    // There is only one retry, so a second Interrupted is returned as "interrupted"; the
    // is_cancelled check keeps a cancel that surfaces as Interrupted from starting the download
    // again.
    if (!result && result.error().kind() == fetch::DownloadErrorKind::Interrupted && !control.is_cancelled())
        result = fetch::download_resumable(*request, control, deps.available_space, sink, hooks);
    if (!result) return std::unexpected(download_error_name(result.error()));
    return {};
}

Task pull(std::shared_ptr<const CommandDeps> deps, webapp::AppHandle& app, Transfer& state, std::string id,
          std::uint64_t offset, webapp::Channel progress) {
    auto row = lookup_model(id, deps->catalog);
    if (!row) co_return std::unexpected(Failure{row.error()});
    auto folder = models_dir(app);
    if (!folder) co_return std::unexpected(Failure{folder.error()});
    fetch::TransferControl control;
    // The slot is claimed before the job starts, so a second pull in this process answers "busy"
    // without touching any file.
    if (!state.try_store(control)) co_return std::unexpected(Failure{ErrorName::Busy});
    auto job = [deps, dir = *folder, model = *row, progress, control, offset] {
        return download_model(*deps, dir, model, progress, control, offset);
    };
    auto joined = co_await webapp::spawn_blocking(job);
    state.clear();  // after every job, whatever its outcome
    // A join failure carries its own error; a finished job's failure carries download_model's
    // name.
    if (!joined) co_return std::unexpected(Failure{joined.error()});
    if (!*joined) co_return std::unexpected(Failure{joined->error()});
    // Success answers null; the progress itself went over the channel.
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace ossilan::desktop
