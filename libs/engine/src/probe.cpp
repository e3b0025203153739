/*
 * Builds a probe request and reads the server's small HTTP/1.1 reply from a byte source.
 * BufferedReader keeps one fixed buffer over a ByteSource: fill refills it only once it is fully
 * used, read_line returns text up to and including a line feed, and read copies what is buffered.
 * read_probe_response takes the status line, scans the headers for Content-Length, and reads the
 * body either to that length or up to probe_body_cap bytes, decoding it with invalid UTF-8
 * replaced.
 */
#include "probe.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "ossilan/base/utf8.h"

namespace ossilan::engine::detail {

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), buf_(capacity, '\0') {}

Result<bool, IoError> BufferedReader::fill() {
    // While unread bytes remain, returns true without touching the source. Otherwise it makes one
    // read_some, and a zero count means end of data.
    if (pos_ < len_) return true;
    pos_ = len_ = 0;
    len_ = OSSILAN_TRY(source_.read_some(std::span<char>(buf_.data(), buf_.size())));
    return len_ > 0;
}

Result<std::string, IoError> BufferedReader::read_line() {
    std::string line;
    for (;;) {
        // At end of data the partial line is returned, so an empty string means end of data, while
        // a blank line comes back as "\n" or "\r\n".
        if (!OSSILAN_TRY(fill())) return line;
        const std::string_view avail(buf_.data() + pos_, len_ - pos_);
        const auto nl = avail.find('\n');
        // Example: with "HTTP/1.1 200\r\nX" buffered, nl is 13 and take is 14, so "X" stays in the
        // buffer for the next call.
        const auto take = nl == std::string_view::npos ? avail.size() : nl + 1;
        line.append(avail.substr(0, take));
        pos_ += take;
        if (nl != std::string_view::npos) return line;
    }
}

Result<std::size_t, IoError> BufferedReader::read(std::span<char> out) {
    // An empty span returns 0 before any read from the source.
    if (out.empty()) return 0;
    if (!OSSILAN_TRY(fill())) return 0;
    // Copies at most what is already buffered and reads the source at most once per call.
    const auto n = std::min(out.size(), len_ - pos_);
    std::copy_n(buf_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
}

std::string probe_request_bytes(std::string_view path, std::uint16_t port,
                                const std::optional<std::string>& key, std::string_view body) {
    std::string req;
    req += "POST ";
    req += path;
    req += " HTTP/1.1\r\n";
    req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Connection: close makes the server end the stream, which lets a reply without a length be
    // read until end of data.
    req += "Connection: close\r\n";
    if (key) req += "Authorization: Bearer " + *key + "\r\n";
    req += "\r\n";
    req += body;
    return req;
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const auto start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) pieces.push_back(s.substr(start, i - start));
    }
    return pieces;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal digits with at most one leading "+"; the whole text must parse.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    // "+12" gives 12; "", "+", "-1" and "1 2" fail. A value beyond T, such as 70000 for a 16-bit
    // type, fails through from_chars.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Case folding covers only A–Z; all other bytes must match exactly.
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

Result<std::string, IoError> read_text_line(BufferedReader& reader) {
    auto line = OSSILAN_TRY(reader.read_line());
    // Status and header lines must be valid UTF-8, or the whole response fails with InvalidData.
    if (!is_valid_utf8(line))
        return std::unexpected(IoError::own(IoKind::InvalidData, "stream did not contain valid UTF-8"));
    return line;
}

}  // namespace

Result<ProbeResponse, IoError> read_probe_response(BufferedReader& reader) {
    const auto status_line = OSSILAN_TRY(read_text_line(reader));
    if (status_line.empty())
        return std::unexpected(IoError::own(IoKind::UnexpectedEof, "empty response"));
    const auto pieces = split_whitespace(status_line);
    // The first piece must begin with "HTTP/", so "HTTP/" on its own passes this check.
    if (pieces.empty() || pieces[0].size() < 5 || !pieces[0].starts_with("HTTP/"))
        return std::unexpected(IoError::own(IoKind::InvalidData, "bad status line: " + status_line));
    const auto status =
        pieces.size() < 2 ? std::nullopt : parse_unsigned<std::uint16_t>(pieces[1]);
    if (!status) return std::unexpected(IoError::own(IoKind::InvalidData, "bad status: " + status_line));

    std::optional<std::uint64_t> content_length;
    for (;;) {
        const auto line = OSSILAN_TRY(read_text_line(reader));
        // The headers end at a blank line or at end of data.
        if (line.empty() || line == "\n" || line == "\r\n") break;
        const auto colon = line.find(':');
        // Only a name of exactly 14 characters directly before the colon matches, so
        // "Content-Length : 5" is ignored. The value after the colon is trimmed; a later matching
        // header overwrites an earlier one, and an unparsable value resets the length to unset.
        if (colon == 14 && iequals_ascii(std::string_view(line).substr(0, 14), "content-length"))
            content_length = parse_unsigned<std::uint64_t>(trim(std::string_view(line).substr(15)));
    }

    std::string body;
    if (content_length) {
        // A declared length above the cap fails before the body buffer is sized.
        if (*content_length > probe_body_cap)
            return std::unexpected(IoError::own(IoKind::InvalidData, "response body is too large"));
        body.resize(static_cast<std::size_t>(*content_length));
        std::size_t got = 0;
        while (got < body.size()) {
            const auto n = OSSILAN_TRY(reader.read(std::span<char>(body.data() + got, body.size() - got)));
            // A stream that ends before the declared length is an error.
            if (n == 0) return std::unexpected(IoError::own(IoKind::UnexpectedEof, "failed to fill whole buffer"));
            got += n;
        }
    } else {
        // Without a length, reads until end of data or the cap; any bytes past the cap are left
        // unread without an error.
        body.resize(probe_body_cap);
        std::size_t got = 0;
        while (got < body.size()) {
            const auto n = OSSILAN_TRY(reader.read(std::span<char>(body.data() + got, body.size() - got)));
            if (n == 0) break;
            got += n;
        }
        body.resize(got);
    }
    // Invalid UTF-8 in the body is replaced, whereas invalid UTF-8 in the headers rejects the
    // whole response.
    return ProbeResponse{*status, utf8_lossy(body)};
}

}  // namespace ossilan::engine::detail
