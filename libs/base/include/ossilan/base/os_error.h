// An operating-system failure: the call that failed and its errno.
//
// `text()` is the form every failure text of the program uses for a system
// error: the system's message followed by " (os error N)", for example
// "No such file or directory (os error 2)".
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace ossilan {

struct OsError {
    std::string_view call;  // the system call or library function, e.g. "open"
    int code = 0;           // errno value

    // Captures errno right after a failed call.
    static OsError from_errno(std::string_view call) { return OsError{call, errno}; }

    // "<strerror> (os error <code>)"
    std::string text() const;

    friend bool operator==(const OsError&, const OsError&) = default;
};

// The system's message for an errno value, without the code suffix.
std::string system_message(int code);

}  // namespace ossilan
