#include "malformed.h"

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
    }
    return "?";
}

Reply malformed_answer(Malformed kind, const std::string& content, std::uint64_t offset) {
    const std::string size = std::to_string(content.size());
    const std::string last = std::to_string(content.size() - 1);
    const std::string rest_range = "bytes " + std::to_string(offset) + "-" + last + "/" + size;
    const std::string rest = content.substr(offset);
    Reply r;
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
        // A gzip member's header and then bytes that are not the file's.
        r.status = 206;
        r.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(rest.size() - 10, 'z');
        r.headers = {{"Content-Range", rest_range},
                     {"Content-Encoding", "gzip"},
                     {"Content-Length", std::to_string(r.body.size())}};
        break;
    case Malformed::multipart: {
        r.status = 206;
        const std::string part_head = "--cut\r\nContent-Type: application/octet-stream\r\nContent-Range: " + rest_range +
                                      "\r\n\r\n";
        // As long as the rest, so that the framing fills the file exactly.
        r.body = (part_head + rest).substr(0, rest.size());
        r.headers = {{"Content-Range", rest_range},
                     {"Content-Type", "multipart/byteranges; boundary=cut"},
                     {"Content-Length", std::to_string(r.body.size())}};
        break;
    }
    case Malformed::two_ranges:
        r.status = 206;
        r.headers = {{"Content-Range", rest_range},
                     {"Content-Range", "bytes 0-" + last + "/" + size},
                     {"Content-Length", std::to_string(rest.size())}};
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
    }
    return r;
}

}  // namespace ossilan::fetch::testing
