// UTF-8 checks for bytes that come from outside (server answers, device
// names, HTTP bodies, the page's calls).
#pragma once

#include <string>
#include <string_view>

namespace ossilan {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid sequence (a lead byte with
// the continuation bytes that could still have completed it, else one byte)
// with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// JSON text read as loosely as `utf8_lossy` reads bytes: invalid UTF-8 is
// replaced, and so is every escape ("\u" and four hex digits) of an unpaired
// UTF-16 surrogate (a high half not followed by a low one, or a low half
// alone), which becomes the escape of U+FFFD. A script's strings may hold such
// halves (pasted text), and a strict JSON reader would refuse the whole text
// for one of them.
std::string json_text_lossy(std::string_view json);

}  // namespace ossilan
