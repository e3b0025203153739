// Small text helpers shared by the parsers of the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ossilan/base/utf8.h"

namespace ossilan::fetch::detail {

// Removes characters with the Unicode White_Space property (UTF-8 encoded)
// from both ends.
std::string_view trim_unicode_space(std::string_view text);

// Removes SP and HTAB, HTTP's optional white space, from both ends; also CR
// and LF, which libcurl keeps as the stored value of an empty field. Every
// other byte, a vertical tab or U+00A0 too, is part of the text.
std::string_view trim_field_space(std::string_view text);

// An optional single "+" then one or more ASCII digits whose value fits in 64
// bits; nothing else (no spaces, no "-").
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Equal but for the letter case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

using ossilan::is_valid_utf8;
using ossilan::utf8_lossy;

// The longest prefix of valid UTF-8 `text` of at most `max` bytes that does
// not split a character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max);

// `text` in double quotes with quote, backslash and control characters
// escaped ("\n", "\u{1b}").
std::string quoted(std::string_view text);

}  // namespace ossilan::fetch::detail
