/*
 * Builds Reply values for tests of ranged downloads; each is an unusual or malformed HTTP answer
 * chosen by a Malformed value. name_of gives each value a readable description. malformed_answer
 * works out ranges and lengths from the content and the resume offset, and takes the variant's
 * extra head lines from own_lines. It then sets the status, ordinary headers and body, or writes a
 * whole raw head for some variants. The body helpers shape bytes to the lengths the headers state,
 * so only the named anomaly sets most answers apart.
 */
#include "malformed.h"

#include <cstdio>
#include <vector>

namespace ossilan::fetch::testing {

// Returns string literals that stay valid for the whole run. A value outside the listed
// enumerators falls past the switch and gives "?".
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
    case Malformed::harmless_fold: return "a 206 with another field continued";
    case Malformed::chunked_trailers: return "a correct chunked 206 with misleading trailers";
    case Malformed::space_colon_gzip: return "a gzip 206 with 'Content-Encoding : gzip'";
    case Malformed::tab_colon_gzip: return "a gzip 206 with a tab before the colon of its Content-Encoding";
    case Malformed::high_byte_name_gzip: return "a gzip 206 with a byte above 0x7F in its Content-Encoding name";
    case Malformed::empty_name_gzip: return "a gzip 206 with ': gzip'";
    case Malformed::space_colon_chunked: return "a chunked 206 with 'Transfer-Encoding : chunked'";
    case Malformed::cr_before_gzip: return "a gzip 206 with a bare CR before its Content-Encoding";
    case Malformed::cr_in_gzip_value: return "a gzip 206 with a bare CR between identity and gzip";
    case Malformed::cr_line_start: return "a 206 with a line that begins with CR and goes on";
    case Malformed::lone_cr_end: return "a 206 whose head ends in a lone CR";
    case Malformed::lower_case_status: return "a lower-case http/1.1 206";
    case Malformed::lower_case_continue: return "a lower-case http/1.1 100 before a 206";
    case Malformed::chunked_twice: return "a 206 chunked twice, said in one field";
    case Malformed::chunked_two_fields: return "a 206 chunked twice, said in two fields";
    case Malformed::chunked_then_gzip: return "a chunked 206 with a second Transfer-Encoding field of gzip";
    case Malformed::switching_protocols: return "a 101 head, then a 206 head";
    case Malformed::lf_line_ends: return "a correct 206 whose lines end in LF alone";
    case Malformed::no_reason_phrase: return "a correct 206 without a reason phrase";
    case Malformed::punctuation_name: return "a correct 206 with a field name of all token punctuation";
    case Malformed::folded_chunked: return "a chunked 206 whose empty Transfer-Encoding is continued by chunked";
    case Malformed::continue_then_folded_gzip:
        return "a 100 head, then a gzip 206 with a continued Content-Encoding first";
    case Malformed::hints_then_folded_range: return "a 103 head, then a 206 with a continued Content-Range first";
    case Malformed::vertical_tab_gzip: return "a gzip 206 whose Content-Encoding is a vertical tab";
    case Malformed::no_break_space_gzip: return "a gzip 206 whose Content-Encoding is U+00A0";
    case Malformed::two_lengths: return "a 200 with two Content-Length fields";
    case Malformed::length_list: return "a 200 with a list of two lengths";
    case Malformed::hex_length: return "a 200 with a hexadecimal Content-Length";
    case Malformed::length_then_del: return "a 200 with a DEL after its Content-Length";
    case Malformed::folded_length: return "a 200 whose Content-Length is continued";
    case Malformed::chunked_with_length: return "a chunked 200 with a Content-Length";
    case Malformed::repeated_length: return "a correct 206 with Content-Length N, N";
    case Malformed::repeated_length_whole: return "a correct 200 with Content-Length N, N";
    case Malformed::zero_padded_length: return "a correct 206 with Content-Length +000N";
    case Malformed::empty_content_encoding: return "a correct 206 with an empty Content-Encoding";
    case Malformed::spaced_chunked: return "a correct chunked 206 with white space around chunked";
    case Malformed::capital_chunked: return "a correct chunked 206 with Chunked";
    case Malformed::tabbed_identity: return "a correct 206 with tabs around identity, identity";
    }
    return "?";
}

namespace {

// A gzip member's header and then bytes that are not the file's, `n` in all.
std::string gzip_like(std::size_t n) {
    // The result is exactly n bytes, so it fits a Content-Length of n. An n below 10 makes n - 10
    // wrap, and the string constructor then throws.
    return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(n - 10, 'z');
}

// Multipart framing around `rest`, cut to the length of `rest` so that the
// framing fills the file exactly.
std::string multipart_like(const std::string& range, const std::string& rest) {
    // Example: a rest of 6 bytes gives "--cut\r", the first 6 bytes of the part head, so the body
    // opens like multipart while its length still equals the rest's.
    const std::string part_head =
        "--cut\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range + "\r\n\r\n";
    return (part_head + rest).substr(0, rest.size());
}

// `body` as one chunk, then the last chunk and `trailers`.
std::string chunked(const std::string& body, const std::vector<std::string>& trailers = {}) {
    // The chunk size is lowercase hex with no leading zeros. A 26-byte body gives "1a\r\n", the
    // body, "\r\n0\r\n", each trailer with CRLF, and a closing CRLF.
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    std::string out = std::string(size) + "\r\n" + body + "\r\n0\r\n";
    for (auto& line : trailers) out += line + "\r\n";
    return out + "\r\n";
}

// A head byte for byte: each of `lines` ended by `eol`, then `end`.
std::string head_of(const std::vector<std::string>& lines, const std::string& eol = "\r\n",
                    const std::string& end = "\r\n") {
    // With the defaults the head ends in a blank CRLF line; lone_cr_end passes "\r" as end, and
    // lf_line_ends passes "\n" for both.
    std::string out;
    for (auto& line : lines) out += line + eol;
    return out + end;
}

}  // namespace

Reply malformed_answer(Malformed kind, const std::string& content, std::uint64_t offset) {
    // Example: 10 bytes of content and offset 4 give size "10", last "9", rest_range "bytes
    // 4-9/10", whole_range "bytes 0-9/10", a 6-byte rest and length "6". Empty content makes last
    // wrap to the largest size_t, and an offset past the end makes substr throw std::out_of_range.
    const std::string size = std::to_string(content.size());
    const std::string last = std::to_string(content.size() - 1);
    const std::string rest_range = "bytes " + std::to_string(offset) + "-" + last + "/" + size;
    const std::string whole_range = "bytes 0-" + last + "/" + size;
    const std::string rest = content.substr(offset);
    const std::string length = std::to_string(rest.size());
    const std::string short_text = std::to_string(short_length);
    // The content size in lowercase hex, for hex_length: 10 bytes give "Content-Length: 0xa".
    char hex_size[32];
    std::snprintf(hex_size, sizeof hex_size, "%zx", content.size());

    // The lines that make each answer what it is, written after its ordinary
    // fields.
    auto own_lines = [&]() -> std::vector<std::string> {
        switch (kind) {
        case Malformed::status_line_in_head: return {"HTTP/1.1: 206 Partial Content", "Content-Range: " + rest_range};
        case Malformed::bare_status_line_in_head:
            return {"HTTP/1.1 206 Partial Content", "Content-Range: " + rest_range};
        case Malformed::spaced_location: return {"Location : https://elsewhere.example.test/m.gguf"};
        case Malformed::folded_gzip: return {"Content-Encoding: identity", "\t, gzip"};
        case Malformed::empty_folded_gzip: return {"Content-Encoding:", " gzip"};
        case Malformed::folded_multipart: return {"Content-Type:", " multipart/byteranges; boundary=cut"};
        case Malformed::space_line_gzip: return {" ", "Content-Encoding: gzip"};
        case Malformed::tab_line_gzip: return {"\t", "Content-Encoding: gzip"};
        case Malformed::hidden_range: return {"X-Note: kept", " Content-Range: " + rest_range};
        case Malformed::spaced_ranges: return {"Content-Range: " + rest_range, " ", "Content-Range: " + whole_range};
        case Malformed::folded_chunked_gzip: return {"Transfer-Encoding: chunked", "\t, gzip"};
        case Malformed::gzip_chunked: return {"Transfer-Encoding: gzip, chunked"};
        case Malformed::harmless_fold: return {"X-Note: a note", "\tcontinued"};
        case Malformed::space_colon_gzip: return {"Content-Encoding : gzip"};
        case Malformed::tab_colon_gzip: return {"Content-Encoding\t: gzip"};
        case Malformed::high_byte_name_gzip: return {"Content-Encoding\xff: gzip"};
        case Malformed::empty_name_gzip: return {": gzip"};
        case Malformed::space_colon_chunked: return {"Transfer-Encoding : chunked"};
        case Malformed::cr_before_gzip: return {"X-A: a\rContent-Encoding: gzip"};
        case Malformed::cr_in_gzip_value: return {"Content-Encoding: identity\r, gzip"};
        case Malformed::cr_line_start: return {"\rX-Junk: 1", "X-After: 2"};
        case Malformed::chunked_twice: return {"Transfer-Encoding: chunked, chunked"};
        case Malformed::chunked_two_fields: return {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"};
        case Malformed::chunked_then_gzip: return {"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"};
        case Malformed::punctuation_name: return {"X!#$%&'*+-.^_`|~09az: kept"};
        case Malformed::folded_chunked: return {"Transfer-Encoding:", " chunked"};
        case Malformed::vertical_tab_gzip: return {"Content-Encoding: \v"};
        case Malformed::no_break_space_gzip: return {"Content-Encoding: \xc2\xa0"};
        case Malformed::two_lengths: return {"Content-Length: " + size, "Content-Length: " + short_text};
        case Malformed::length_list: return {"Content-Length: " + short_text + ", " + size};
        case Malformed::hex_length: return {"Content-Length: 0x" + std::string(hex_size)};
        case Malformed::length_then_del: return {"Content-Length: " + short_text + "\x7f"};
        case Malformed::folded_length: return {"Content-Length: " + short_text, " 000"};
        case Malformed::chunked_with_length: return {"Transfer-Encoding: chunked", "Content-Length: " + size};
        case Malformed::repeated_length: return {"Content-Length: " + length + ", " + length};
        case Malformed::repeated_length_whole: return {"Content-Length: " + size + ", " + size};
        case Malformed::zero_padded_length: return {"Content-Length: +000" + length};
        case Malformed::empty_content_encoding: return {"Content-Encoding:"};
        case Malformed::spaced_chunked: return {"Transfer-Encoding:  chunked \t"};
        case Malformed::capital_chunked: return {"Transfer-Encoding: Chunked"};
        case Malformed::tabbed_identity: return {"Content-Encoding: identity\t,\tidentity"};
        // Variants whose anomaly lies only in their fields, body or raw head add no lines.
        default: return {};
        }
    };

    using Fields = std::vector<std::pair<std::string, std::string>>;
    // range alone goes to variants whose own lines already supply Transfer-Encoding or
    // Content-Length; the others take range_and_length.
    const Fields range = {{"Content-Range", rest_range}};
    const Fields range_and_length = {{"Content-Range", rest_range}, {"Content-Length", length}};
    Reply r;
    // 206 is the default, and the cases below override it for their 200 and 302 answers.
    r.status = 206;
    r.head_lines = own_lines();
    switch (kind) {
    // A full 200 answer whose head also carries a status-like line and a Content-Range, both from
    // own_lines.
    case Malformed::status_line_in_head:
    case Malformed::bare_status_line_in_head:
        r.status = 200;
        r.headers = {{"Content-Length", size}};
        r.body = content;
        break;
    // gzip is stated openly here; the body has the rest's length but none of its bytes.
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
    // The two Content-Range fields disagree. The body is the file's first bytes at the rest's
    // length, so only its length matches the first range.
    case Malformed::two_ranges:
        r.headers = {{"Content-Range", rest_range}, {"Content-Range", whole_range}, {"Content-Length", length}};
        r.body = content.substr(0, rest.size());
        break;
    case Malformed::empty_location:
        r.status = 302;
        r.headers = {{"Location", ""}};
        break;
    // No ordinary headers are set, so the only Location is the own line with a space before its
    // colon.
    case Malformed::spaced_location:
        r.status = 302;
        break;
    // The rest as a gzip member, as a lone chunk, as gzip in a chunk, in
    // multipart framing, or as it is.
    case Malformed::folded_gzip:
    case Malformed::empty_folded_gzip:
    case Malformed::space_line_gzip:
    case Malformed::tab_line_gzip:
    case Malformed::space_colon_gzip:
    case Malformed::tab_colon_gzip:
    case Malformed::high_byte_name_gzip:
    case Malformed::empty_name_gzip:
    case Malformed::cr_before_gzip:
    case Malformed::cr_in_gzip_value:
    case Malformed::vertical_tab_gzip:
    case Malformed::no_break_space_gzip:
        // The declared length equals the gzip-like body's length, so only the variant's
        // Content-Encoding line, however it is written, tells the body apart from the real rest.
        r.headers = range_and_length;
        r.body = gzip_like(rest.size());
        break;
    case Malformed::space_colon_chunked:
    case Malformed::folded_chunked:
    case Malformed::spaced_chunked:
    case Malformed::capital_chunked:
        r.headers = range;
        // The rest framed as one chunk with no Content-Length, so the Transfer-Encoding line from
        // own_lines decides how it is read.
        r.body = chunked(rest);
        break;
    case Malformed::folded_chunked_gzip:
    case Malformed::gzip_chunked:
    case Malformed::chunked_then_gzip:
        r.headers = range;
        // Gzip-like bytes inside chunk framing, matching a Transfer-Encoding that names gzip
        // beside chunked.
        r.body = chunked(gzip_like(rest.size()));
        break;
    case Malformed::chunked_twice:
    case Malformed::chunked_two_fields:
        r.headers = range;
        // The inner chunked text is itself framed as one chunk, matching chunked being named
        // twice.
        r.body = chunked(chunked(rest));
        break;
    case Malformed::folded_multipart:
        r.headers = range_and_length;
        r.body = multipart_like(rest_range, rest);
        break;
    case Malformed::harmless_fold:
    case Malformed::cr_line_start:
    case Malformed::punctuation_name:
    case Malformed::empty_content_encoding:
    case Malformed::tabbed_identity:
        // The rest unchanged with its range and length; these variants differ only in head lines,
        // and some of those lines are correct HTTP.
        r.headers = range_and_length;
        r.body = rest;
        break;
    case Malformed::repeated_length:
    case Malformed::zero_padded_length:
        // Content-Length comes from own_lines, as "N, N" or "+000N", so only the range is added
        // here.
        r.headers = range;
        r.body = rest;
        break;
    // The file from byte 0, as long as the rest.
    case Malformed::hidden_range:
    case Malformed::spaced_ranges:
        // Only Content-Length is set here; the Content-Range fields come from own_lines, one
        // inside a continuation line or two around a line of one space.
        r.headers = {{"Content-Length", length}};
        r.body = content.substr(0, rest.size());
        break;
    case Malformed::repeated_length_whole:
        // A full 200 whose only Content-Length, from own_lines, repeats the size as "N, N".
        r.status = 200;
        r.body = content;
        break;
    case Malformed::two_lengths:
    case Malformed::length_list:
    case Malformed::hex_length:
    case Malformed::length_then_del:
    case Malformed::folded_length:
        // The heads state conflicting or malformed lengths through own_lines, beside a body cut to
        // short_length bytes.
        r.status = 200;
        r.body = content.substr(0, short_length);
        break;
    case Malformed::chunked_with_length:
        r.status = 200;
        // Own lines give chunked and a Content-Length of the full size around a chunked body of
        // short_length bytes.
        r.body = chunked(content.substr(0, short_length));
        break;
    case Malformed::chunked_trailers:
        // A correct chunked 206 whose trailers, after the last chunk, name a whole-file range,
        // gzip and multipart.
        r.headers = {{"Content-Range", rest_range}, {"Transfer-Encoding", "chunked"}};
        r.body = chunked(rest, {"Content-Range: " + whole_range, "Content-Encoding: gzip",
                                "Content-Type: multipart/byteranges; boundary=cut"});
        r.body_with_head = true;
        break;
    // Heads written byte for byte.
    case Malformed::lone_cr_end:
        // The head ends in a lone CR instead of a blank CRLF line, and it has no Content-Length.
        r.raw_head = head_of({"HTTP/1.1 206 Partial Content", "Content-Range: " + rest_range}, "\r\n", "\r");
        r.body = rest;
        break;
    case Malformed::lower_case_status:
        r.raw_head = head_of({"http/1.1 206 Partial Content", "Content-Range: " + rest_range});
        r.body = rest;
        break;
    case Malformed::lower_case_continue:
    case Malformed::switching_protocols:
        // An interim head comes first, then the real 206 head; the two variants differ only in
        // that first status line.
        r.raw_head = head_of({kind == Malformed::lower_case_continue ? "http/1.1 100 Continue"
                                                                     : "HTTP/1.1 101 Switching Protocols"}) +
                     head_of({"HTTP/1.1 206 Partial Content", "Content-Range: " + rest_range,
                              "Content-Length: " + length});
        r.body = rest;
        break;
    case Malformed::lf_line_ends:
        r.raw_head = head_of({"HTTP/1.1 206 Partial Content", "Content-Range: " + rest_range,
                              "Content-Length: " + length},
                             "\n", "\n");
        r.body = rest;
        break;
    case Malformed::no_reason_phrase:
        r.raw_head = head_of({"HTTP/1.1 206", "Content-Range: " + rest_range, "Content-Length: " + length});
        r.body = rest;
        break;
    case Malformed::continue_then_folded_gzip:
        // The 206 head's first field line starts with a space, so a folded Content-Encoding
        // follows the status line directly; the body is gzip-like at the rest's length.
        r.raw_head = head_of({"HTTP/1.1 100 Continue", "X-A: 1"}) +
                     head_of({"HTTP/1.1 206 Partial Content", " Content-Encoding: gzip", "Content-Range: " + rest_range,
                              "Content-Length: " + length});
        r.body = gzip_like(rest.size());
        break;
    case Malformed::hints_then_folded_range:
        // The 206 head opens with a folded whole-file Content-Range before the real one, and the
        // body is the file's start at the rest's length.
        r.raw_head = head_of({"HTTP/1.1 103 Early Hints", "Link: </m.gguf>; rel=preload"}) +
                     head_of({"HTTP/1.1 206 Partial Content", " Content-Range: " + whole_range,
                              "Content-Range: " + rest_range, "Content-Length: " + length});
        r.body = content.substr(0, rest.size());
        break;
    }
    return r;
}

}  // namespace ossilan::fetch::testing
