// UTF-8 checks for bytes that come from outside (server answers, NVML names).
#pragma once

#include <string>
#include <string_view>

namespace ossilan::engine::detail {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ossilan::engine::detail
