// "pull": downloads one catalog model into the models folder, with progress
// records for the page, after checking the engine, the page's view of the
// partial download, the memory budget and the free space.
//
// The command stores a new `TransferControl` in `Transfer` ("busy" when a
// download runs), runs `download_model` on a blocking worker and empties
// `Transfer` after the job, whatever its outcome. The download is retried
// once after an interruption unless it was cancelled. Across processes the
// download lock (download_lock.h) keeps one download per models folder.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12 with Boost 1.74)

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <ossilan/fetch/download.h>

#include "command_deps.h"
#include "dispatch.h"
#include "setup/catalog.h"
#include "setup/transfer.h"

namespace ossilan::desktop {

// One progress record of "pull".
struct PullProgress {
    std::string phase;  // "downloading", "paused" or "verifying"
    std::uint64_t done = 0;
    std::optional<double> speed;  // bytes per second of the current attempt
};

// {"phase", "done", "speed"} in that order; a speed that is absent or not
// finite is null.
nlohmann::ordered_json pull_progress_json(const PullProgress& progress);

// The record for a download event, or nothing: done and failed events, and
// the pause of an interruption (which is retried, not shown), send none.
std::optional<PullProgress> progress_record(const fetch::DownloadEvent& event);

// The sink handed to the download: each event's record, written as JSON, on
// `channel`. A send that fails is ignored.
fetch::ProgressSink forward_progress(webapp::Channel channel);

// The error name of a download failure.
ErrorName download_error_name(const fetch::DownloadError& error);

// The download job, in order: the engine check ("runtime"), the resumable
// bytes on disk ("storage"; "changed" when they differ from `offset`), the
// free space ("storage"), the memory budget ("unknown", "memory"), the space
// rule ("space"), the models folder created ("storage"), the download lock
// ("busy" while another process downloads there, "storage"), then the
// download, once more after an `Interrupted` that was not a cancel. Blocking
// worker only.
[[nodiscard]] Result<void, ErrorName> download_model(const CommandDeps& deps,
                                                     const std::filesystem::path& models_folder,
                                                     const CatalogModel& row, const webapp::Channel& progress,
                                                     const fetch::TransferControl& control, std::uint64_t offset);

// The body of "pull".
Task pull(std::shared_ptr<const CommandDeps> deps, webapp::AppHandle& app, Transfer& state, std::string id,
          std::uint64_t offset, webapp::Channel progress);

}  // namespace ossilan::desktop
