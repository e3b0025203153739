// Free space for the current user on the volume that holds a path.
//
// The download checks it before fetching, and setup reports it for the
// models folder. The platform query lives in space_<platform>.cpp.
#pragma once

#include <cstdint>
#include <filesystem>

#include "ossilan/base/result.h"
#include "ossilan/fetch/error.h"

namespace ossilan::fetch {

// Bytes the caller may still write on the volume of `path` or, when `path`
// does not exist yet, of its nearest existing ancestor (an empty path means
// "."; a relative path none of whose parts exist falls back to "."). No
// existing ancestor gives NotFound "destination volume was not found"; a
// failing query gives the system error.
[[nodiscard]] Result<std::uint64_t, IoError> available_space(const std::filesystem::path& path);

}  // namespace ossilan::fetch
