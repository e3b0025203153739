// Answers to a ranged GET that a careless or broken server sends: each reads
// as a usable answer to a client that looks only at the first thing it sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "test_server.h"

namespace ossilan::fetch::testing {

enum class Malformed {
    // A 200 with the whole file, and inside its head a header line
    // "HTTP/1.1: 206 Partial Content" followed by a Content-Range for the rest.
    status_line_in_head,
    // The same with "HTTP/1.1 206 Partial Content", a line without a colon.
    bare_status_line_in_head,
    // A 206 for the rest whose body is gzip-encoded.
    gzip,
    // A 206 whose body is multipart/byteranges framing around the rest.
    multipart,
    // A 206 with two Content-Range headers: the rest first, then the whole
    // file, which is what the body is.
    two_ranges,
    // A complete 302 whose Location is empty.
    empty_location,
    // A complete 302 whose only location header is "Location :".
    spaced_location,
    // A 206 for the rest whose body is gzip-encoded, said in a continuation
    // line: "Content-Encoding: identity" continued by "\t, gzip".
    folded_gzip,
    // The same with "Content-Encoding:" continued by " gzip".
    empty_folded_gzip,
    // A multipart 206 whose "Content-Type:" is continued by the type.
    folded_multipart,
    // A gzip-encoded 206 with a line of one space before its
    // Content-Encoding, or of one tab: a continuation, not the end of the head.
    space_line_gzip,
    tab_line_gzip,
    // A 206 whose only Content-Range is in a continuation line of another
    // field; the body is the file from byte 0.
    hidden_range,
    // A 206 with the rest's Content-Range, a line of one space, then a
    // Content-Range for the whole file, which is what the body is.
    spaced_ranges,
    // A chunked 206 whose "Transfer-Encoding: chunked" is continued by
    // "\t, gzip"; the bytes inside the chunks are gzip.
    folded_chunked_gzip,
    // The same with "Transfer-Encoding: gzip, chunked" on one line.
    gzip_chunked,
    // A 206, correct but for another field continued on a second line.
    harmless_fold,
    // A correct chunked 206, sent with its head, whose trailers say what a
    // head must not: a Content-Range from byte 0, gzip, multipart.
    chunked_trailers,
    // A gzip-encoded 206 whose Content-Encoding field line is no field line:
    // "Content-Encoding : gzip", the same with a tab before the colon, a
    // name with a byte above 0x7F, and an empty name (": gzip").
    space_colon_gzip,
    tab_colon_gzip,
    high_byte_name_gzip,
    empty_name_gzip,
    // A 206 with "Transfer-Encoding : chunked" and a chunked body.
    space_colon_chunked,
    // A gzip-encoded 206 with a bare CR inside a field line: before
    // "Content-Encoding: gzip" on the line of another field, or between
    // "identity" and ", gzip".
    cr_before_gzip,
    cr_in_gzip_value,
    // A 206 with a line that begins with CR and goes on ("\rX-Junk: 1"),
    // before the rest of its head.
    cr_line_start,
    // A 206 whose head ends in a lone CR, then the rest without a length.
    lone_cr_end,
    // "http/1.1 206 Partial Content" in lower case, then the rest without a
    // length; and a lower-case "http/1.1 100 Continue" before a correct 206.
    lower_case_status,
    lower_case_continue,
    // A 206 whose body is chunked twice, said by "Transfer-Encoding: chunked,
    // chunked" or by two "Transfer-Encoding: chunked" fields.
    chunked_twice,
    chunked_two_fields,
    // A chunked 206 with a second field "Transfer-Encoding: gzip"; the bytes
    // inside the chunks are gzip.
    chunked_then_gzip,
    // "HTTP/1.1 101 Switching Protocols", then a correct 206 head and the rest.
    switching_protocols,
    // Correct 206 heads of less usual form: every line ended by LF alone; a
    // status line without a reason phrase; a field name made of every
    // punctuation character a token allows.
    lf_line_ends,
    no_reason_phrase,
    punctuation_name,
    // Continuation lines that put a field where only one reader looks for
    // it: "Transfer-Encoding:" continued by " chunked", with a chunked body;
    // a 100 head with one field, then a gzip-encoded 206 whose first field
    // line is " Content-Encoding: gzip"; a 103 head with a Link field, then a
    // 206 whose first field line is " Content-Range:" from byte 0, then the
    // rest's Content-Range, with the file from byte 0 as its body.
    folded_chunked,
    continue_then_folded_gzip,
    hints_then_folded_range,
    // A gzip-encoded 206 whose Content-Encoding is one vertical tab, or one
    // U+00A0: white space to Unicode, a coding to HTTP.
    vertical_tab_gzip,
    no_break_space_gzip,
    // 200s to the ranged request whose lengths can be read two ways, with the
    // file's first `short_length` bytes as the body: the file's size, then a
    // second field of `short_length`; "Content-Length: <short>, <size>"; the
    // size in hexadecimal ("0x..."); `short_length` then a DEL; `short_length`
    // continued by " 000"; and "Transfer-Encoding: chunked" with a
    // Content-Length of the size, the short body in one chunk.
    two_lengths,
    length_list,
    hex_length,
    length_then_del,
    folded_length,
    chunked_with_length,
    // Correct answers of less usual form: a 206 with "Content-Length: N, N";
    // a 200 with the whole file and "Content-Length: N, N"; a 206 with
    // "Content-Length: +000N"; a 206 with an empty "Content-Encoding:"; a
    // chunked 206 with "Transfer-Encoding:  chunked \t"; the same with
    // "Transfer-Encoding: Chunked"; a 206 with "Content-Encoding:
    // identity\t,\tidentity".
    repeated_length,
    repeated_length_whole,
    zero_padded_length,
    empty_content_encoding,
    spaced_chunked,
    capital_chunked,
    tabbed_identity,
};

// The bytes of the body of the answers whose lengths can be read two ways.
inline constexpr std::size_t short_length = 100;

const char* name_of(Malformed kind);

// The answer of `kind` for `content` asked from byte `offset` on.
Reply malformed_answer(Malformed kind, const std::string& content, std::uint64_t offset);

}  // namespace ossilan::fetch::testing
