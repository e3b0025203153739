/*
 * Reports the free bytes on the volume that would hold a path, even when the path does not exist
 * yet.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "ossilan/fetch/space.h"

namespace ossilan::fetch {
namespace {

bool exists_at(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

IoError volume_not_found() { return IoError::make(IoErrorKind::NotFound, "destination volume was not found"); }

}  // namespace

// Walks up to the nearest existing ancestor; a relative path with none falls back to ".". Example:
// for "dl/new/f" with only the working folder present, the walk ends at ".". An absolute path is
// NotFound only if nothing up to its root exists.
Result<std::uint64_t, IoError> available_space(const std::filesystem::path& path) {
    std::filesystem::path candidate = path.empty() ? std::filesystem::path(".") : path;
    while (!exists_at(candidate)) {
        std::filesystem::path parent = candidate.parent_path();
        if (!parent.empty() && parent != candidate) {
            candidate = parent;
            continue;
        }
        if (path.is_absolute() || !exists_at(".")) return std::unexpected(volume_not_found());
        candidate = ".";
        break;
    }
    struct statvfs vfs;
    if (::statvfs(candidate.c_str(), &vfs) != 0) return std::unexpected(IoError::from_errno("statvfs"));
    // f_bavail counts the blocks an unprivileged caller may still use.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace ossilan::fetch
