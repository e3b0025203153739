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
};

const char* name_of(Malformed kind);

// The answer of `kind` for `content` asked from byte `offset` on.
Reply malformed_answer(Malformed kind, const std::string& content, std::uint64_t offset);

}  // namespace ossilan::fetch::testing
