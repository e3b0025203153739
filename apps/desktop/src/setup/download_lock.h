// One download at a time across processes. `Transfer` keeps downloads apart
// inside one process only; two copies of the program downloading the same
// model would append to one partial file, and its verification would then
// throw away every byte of both. "pull" therefore holds an advisory lock on
// the models folder from just before the download until its last attempt has
// ended, and answers "busy" while another holder has it.
//
//     auto lock = OSSILAN_TRY(DownloadLock::try_take(models_folder));  // "busy", "storage"
//     ... download; the lock goes with `lock`
//
// The lock is taken on a file of its own in the models folder
// (download_lock_linux.cpp: flock, never waiting). The file stays after the
// lock is let go: removing it could leave two holders, each on its own file.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include <ossilan/base/result.h>
#include <ossilan/base/unique_fd.h>

#include "dispatch.h"

namespace ossilan::desktop {

inline constexpr std::string_view download_lock_name = "download.lock";

class DownloadLock {
public:
    // Takes the lock of `models_folder` (which must exist), or gives "busy"
    // at once when another holder has it: another process, or another open
    // of the lock file in this one. "storage" when the lock file cannot be
    // opened (a link in its place included) or locked for another reason.
    [[nodiscard]] static Result<DownloadLock, ErrorName> try_take(const std::filesystem::path& models_folder);

    // Lets go of the lock.
    ~DownloadLock() = default;
    DownloadLock(DownloadLock&&) noexcept = default;
    DownloadLock& operator=(DownloadLock&&) noexcept = default;

private:
    explicit DownloadLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace ossilan::desktop
