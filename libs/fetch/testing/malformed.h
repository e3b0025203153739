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
};

const char* name_of(Malformed kind);

// The answer of `kind` for `content` asked from byte `offset` on.
Reply malformed_answer(Malformed kind, const std::string& content, std::uint64_t offset);

}  // namespace ossilan::fetch::testing
