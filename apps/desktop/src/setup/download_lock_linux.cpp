// Linux side of the download lock: flock on the lock file.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "setup/download_lock.h"

namespace ossilan::desktop {

Result<DownloadLock, ErrorName> DownloadLock::try_take(const std::filesystem::path& models_folder) {
    const auto path = models_folder / download_lock_name;
    // Never through a link, so the file is made in the models folder and
    // nowhere else; not inherited by a server started meanwhile, which would
    // hold the lock after the download.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(ErrorName::Storage);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unexpected(ErrorName::Busy);
        return std::unexpected(ErrorName::Storage);
    }
    return DownloadLock(std::move(fd));
}

}  // namespace ossilan::desktop
