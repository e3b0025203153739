// The engine's own I/O failure: a kind the caller can act on, and a text.
// Operating-system failures carry the "<message> (os error N)" text; failures
// the engine makes itself carry a fixed text.
#pragma once

#include <string>

#include "ossilan/base/os_error.h"

namespace ossilan::engine::detail {

enum class IoKind { InvalidInput, InvalidData, UnexpectedEof, TimedOut, Os };

struct IoError {
    IoKind kind = IoKind::Os;
    std::string text;
    int code = 0;  // errno for IoKind::Os and system time-outs, else 0

    static IoError from_os(const OsError& e) {
        const bool timeout = e.code == EAGAIN || e.code == EWOULDBLOCK || e.code == ETIMEDOUT;
        return IoError{timeout ? IoKind::TimedOut : IoKind::Os, e.text(), e.code};
    }
    static IoError from_errno(std::string_view call) { return from_os(OsError::from_errno(call)); }
    static IoError own(IoKind kind, std::string text) { return IoError{kind, std::move(text), 0}; }
};

}  // namespace ossilan::engine::detail
