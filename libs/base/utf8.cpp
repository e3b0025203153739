#include "ossilan/base/utf8.h"

#include <cstdint>

namespace ossilan {

namespace {

// Length of the valid sequence at `i`, or 0 with `bad` set to the number of
// bytes that form the maximal invalid prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0, C1 and F5..FF can never lead a sequence. The narrowed second-byte ranges reject overlong
    // forms after E0 and F0, surrogates after ED and values above U+10FFFF after F4.
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // Reaching the end before the sequence is complete counts as truncation, with the bytes
        // seen so far as the invalid prefix.
        if (i + k >= s.size()) break;
        const auto c = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
    }
    if (k == need + 1) return need + 1;
    // bad counts the lead plus the continuation bytes that were accepted. For "\xE2\x82z" it is 2,
    // so both bytes become one replacement and 'z' is kept.
    bad = k;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const auto n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const auto n = sequence_at(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

namespace {

// The value of the four hex digits at `at`, or -1.
long hex4(std::string_view s, std::size_t at) {
    // Fewer than four characters left means no escape value.
    if (at + 4 > s.size()) return -1;
    long v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = s[k];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    return v;
}

bool high_half(long v) { return v >= 0xD800 && v <= 0xDBFF; }
bool low_half(long v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

std::string json_text_lossy(std::string_view json) {
    const std::string text = utf8_lossy(json);
    const std::string_view s = text;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // A backslash at the very end is copied as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i++];
            continue;
        }
        // An escape: its second character is never the start of another one.
        const long v = s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
        if (v < 0) {
            out.append(s.substr(i, 2));
            i += 2;
        } else if (high_half(v) && s.substr(i + 6, 2) == "\\u" && low_half(hex4(s, i + 8))) {
            out.append(s.substr(i, 12));
            i += 12;
        } else if (high_half(v) || low_half(v)) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(s.substr(i, 6));
            i += 6;
        }
    }
    return out;
}

}  // namespace ossilan
