// Answers to a ranged GET that a careless or broken server sends: each reads
// as a usable answer to a client that looks only at the first thing it sees.
#pragma once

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
    // A correct 206 in which another field is continued on a second line.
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
};

const char* name_of(Malformed kind);

// The answer of `kind` for `content` asked from byte `offset` on.
Reply malformed_answer(Malformed kind, const std::string& content, std::uint64_t offset);

}  // namespace ossilan::fetch::testing
