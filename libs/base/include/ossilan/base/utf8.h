// UTF-8 checks for bytes that come from outside (server answers, device
// names, HTTP bodies).
#pragma once

#include <string>
#include <string_view>

namespace ossilan {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid sequence (a lead byte with
// the continuation bytes that could still have completed it, else one byte)
// with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ossilan
