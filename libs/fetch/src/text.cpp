/*
 * Text helpers for the library's parsers. A strict UTF-8 decoder that reads one character from
 * either end of a string underlies the Unicode white-space trim. Beside it are byte-level
 * trimming, digit-only number parsing, cutting at character boundaries, ASCII case-insensitive
 * comparison and escaping for messages. The trims and the cut return views into their argument, so
 * its storage must outlive them.
 */
#include "text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ossilan::fetch::detail {
namespace {

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point,
// or 0 when the bytes there are not a valid sequence.
std::size_t decode(std::string_view s, char32_t& out) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(0);
    if (c0 < 0x80) {
        out = c0;
        return 1;
    }
    std::size_t len;
    char32_t cp, min;
    // Rejects lead bytes 0x80 to 0xC1 or above 0xF4, truncated sequences, bad continuation bytes,
    // overlong forms (below min), surrogates and values above 0x10FFFF. Example: 0xC2 0xA0 gives
    // (0x02 << 6) | 0x20 = 0xA0 with length 2. 0xE0 0x80 0x80 builds 0, which is below 0x800, so
    // it is rejected.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2; cp = c0 & 0x1F; min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3; cp = c0 & 0x0F; min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4; cp = c0 & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}


// Length of the valid sequence ending at the end of `s`, or 0.
std::size_t decode_last(std::string_view s, char32_t& out) {
    // Takes the first length that decode consumes exactly, so a stray continuation byte at the end
    // yields 0.
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        if (decode(s.substr(s.size() - len), out) == len) return len;
    }
    return 0;
}

}  // namespace

// Trimming stops at the first invalid byte sequence at either end, so such bytes stay, along with
// everything inside them.
std::string_view trim_unicode_space(std::string_view text) {
    char32_t c;
    while (true) {
        std::size_t n = decode(text, c);
        if (n == 0 || !is_white_space(c)) break;
        text.remove_prefix(n);
    }
    while (true) {
        std::size_t n = decode_last(text, c);
        if (n == 0 || !is_white_space(c)) break;
        text.remove_suffix(n);
    }
    return text;
}

// Example: " \tgzip\r\n" gives "gzip", and a text made only of those four bytes gives an empty
// view.
std::string_view trim_field_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Digits are checked first, so no sign or other byte reaches from_chars, which can then fail
    // only on overflow, e.g. "18446744073709551616". Only one "+" is removed, so "++5" fails.
    for (char ch : text)
        if (ch < '0' || ch > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    // Step back over continuation bytes to the start of the split character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Strings of different length are never equal.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        auto u = static_cast<unsigned char>(ch);
        // U+0080 to U+009F, the second block of control characters: in
        // UTF-8 0xC2 followed by the code point itself.
        if (u == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            u = static_cast<unsigned char>(text[++i]);
            out += "\\u{";
            out += hex[u >> 4];
            out += hex[u & 0xF];
            out += '}';
            continue;
        }
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += "\\u{";
                if (u >= 0x10) out += hex[u >> 4];
                out += hex[u & 0xF];
                out += '}';
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace ossilan::fetch::detail
