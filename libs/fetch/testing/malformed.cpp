#include "malformed.h"

#include <cstdio>
#include <vector>

namespace ossilan::fetch::testing {

const char* name_of(Malformed kind) {
    switch (kind) {
    case Malformed::status_line_in_head: return "a header line HTTP/1.1: 206 inside a 200 head";
    case Malformed::bare_status_line_in_head: return "a line HTTP/1.1 206 inside a 200 head";
    case Malformed::gzip: return "a gzip-encoded 206";
    case Malformed::multipart: return "a multipart 206";
    case Malformed::two_ranges: return "a 206 with two Content-Range headers";
    case Malformed::empty_location: return "a 302 with an empty Location";
    case Malformed::spaced_location: return "a 302 with 'Location :'";
    case Malformed::folded_gzip: return "a 206 whose Content-Encoding is continued to gzip";
    case Malformed::empty_folded_gzip: return "a 206 whose empty Content-Encoding is continued by gzip";
    case Malformed::folded_multipart: return "a 206 whose Content-Type is continued to multipart";
    case Malformed::space_line_gzip: return "a gzip 206 with a line of one space before its Content-Encoding";
    case Malformed::tab_line_gzip: return "a gzip 206 with a line of one tab before its Content-Encoding";
    case Malformed::hidden_range: return "a 206 whose only Content-Range is in a continuation line";
    case Malformed::spaced_ranges: return "a 206 with two Content-Range fields around a line of one space";
    case Malformed::folded_chunked_gzip: return "a chunked 206 whose Transfer-Encoding is continued to gzip";
    case Malformed::gzip_chunked: return "a 206 with Transfer-Encoding gzip, chunked";
    case Malformed::harmless_fold: return "a correct 206 with another field continued";
    case Malformed::chunked_trailers: return "a correct chunked 206 with misleading trailers";
    }
    return "?";
}

namespace {

// A gzip member's header and then bytes that are not the file's, `n` in all.
std::string gzip_like(std::size_t n) {
    return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(n - 10, 'z');
}

// Multipart framing around `rest`, cut to the length of `rest` so that the
// framing fills the file exactly.
std::string multipart_like(const std::string& range, const std::string& rest) {
    const std::string part_head =
        "--cut\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range + "\r\n\r\n";
    return (part_head + rest).substr(0, rest.size());
}

// `body` as one chunk, then the last chunk and `trailers`.
std::string chunked(const std::string& body, const std::vector<std::string>& trailers = {}) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    std::string out = std::string(size) + "\r\n" + body + "\r\n0\r\n";
    for (auto& line : trailers) out += line + "\r\n";
    return out + "\r\n";
}

}  // namespace

Reply malformed_answer(Malformed kind, const std::string& content, std::uint64_t offset) {
    const std::string size = std::to_string(content.size());
    const std::string last = std::to_string(content.size() - 1);
    const std::string rest_range = "bytes " + std::to_string(offset) + "-" + last + "/" + size;
    const std::string whole_range = "bytes 0-" + last + "/" + size;
    const std::string rest = content.substr(offset);
    const std::string length = std::to_string(rest.size());
    Reply r;
    r.status = 206;
    switch (kind) {
    case Malformed::status_line_in_head:
    case Malformed::bare_status_line_in_head:
        r.status = 200;
        r.headers = {{"Content-Length", size}};
        r.head_lines = {kind == Malformed::status_line_in_head ? "HTTP/1.1: 206 Partial Content"
                                                               : "HTTP/1.1 206 Partial Content",
                        "Content-Range: " + rest_range};
        r.body = content;
        break;
    case Malformed::gzip:
        r.body = gzip_like(rest.size());
        r.headers = {{"Content-Range", rest_range}, {"Content-Encoding", "gzip"}, {"Content-Length", length}};
        break;
    case Malformed::multipart:
        r.body = multipart_like(rest_range, rest);
        r.headers = {{"Content-Range", rest_range},
                     {"Content-Type", "multipart/byteranges; boundary=cut"},
                     {"Content-Length", length}};
        break;
    case Malformed::two_ranges:
        r.headers = {{"Content-Range", rest_range}, {"Content-Range", whole_range}, {"Content-Length", length}};
        r.body = content.substr(0, rest.size());
        break;
    case Malformed::empty_location:
        r.status = 302;
        r.headers = {{"Location", ""}};
        break;
    case Malformed::spaced_location:
        r.status = 302;
        r.head_lines = {"Location : https://elsewhere.example.test/m.gguf"};
        break;
    case Malformed::folded_gzip:
    case Malformed::empty_folded_gzip:
    case Malformed::space_line_gzip:
    case Malformed::tab_line_gzip: {
        r.body = gzip_like(rest.size());
        r.headers = {{"Content-Range", rest_range}, {"Content-Length", length}};
        using Lines = std::vector<std::string>;
        r.head_lines = kind == Malformed::folded_gzip         ? Lines{"Content-Encoding: identity", "\t, gzip"}
                       : kind == Malformed::empty_folded_gzip ? Lines{"Content-Encoding:", " gzip"}
                       : kind == Malformed::space_line_gzip   ? Lines{" ", "Content-Encoding: gzip"}
                                                              : Lines{"\t", "Content-Encoding: gzip"};
        break;
    }
    case Malformed::folded_multipart:
        r.body = multipart_like(rest_range, rest);
        r.headers = {{"Content-Range", rest_range}, {"Content-Length", length}};
        r.head_lines = {"Content-Type:", " multipart/byteranges; boundary=cut"};
        break;
    case Malformed::hidden_range:
        r.headers = {{"Content-Length", length}};
        r.head_lines = {"X-Note: kept", " Content-Range: " + rest_range};
        r.body = content.substr(0, rest.size());
        break;
    case Malformed::spaced_ranges:
        r.headers = {{"Content-Length", length}};
        r.head_lines = {"Content-Range: " + rest_range, " ", "Content-Range: " + whole_range};
        r.body = content.substr(0, rest.size());
        break;
    case Malformed::folded_chunked_gzip:
    case Malformed::gzip_chunked:
        r.headers = {{"Content-Range", rest_range}};
        r.head_lines = kind == Malformed::folded_chunked_gzip
                           ? std::vector<std::string>{"Transfer-Encoding: chunked", "\t, gzip"}
                           : std::vector<std::string>{"Transfer-Encoding: gzip, chunked"};
        r.body = chunked(gzip_like(rest.size()));
        break;
    case Malformed::harmless_fold:
        r.headers = {{"Content-Range", rest_range}, {"Content-Length", length}};
        r.head_lines = {"X-Note: a note", "\tcontinued"};
        r.body = rest;
        break;
    case Malformed::chunked_trailers:
        r.headers = {{"Content-Range", rest_range}, {"Transfer-Encoding", "chunked"}};
        r.body = chunked(rest, {"Content-Range: " + whole_range, "Content-Encoding: gzip",
                                "Content-Type: multipart/byteranges; boundary=cut"});
        r.body_with_head = true;
        break;
    }
    return r;
}

}  // namespace ossilan::fetch::testing
