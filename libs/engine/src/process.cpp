/*
 * Formats an ExitStatus as text for logs and error messages.
 */
#include "process.h"

#include <cstring>
#include <cstdio>

namespace ossilan::engine::detail {

std::string exit_text(ExitStatus status) {
    if (status.kind == ExitStatus::Kind::Signal) {
        // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number; in
        // that case only the number is shown.
        const char* abbrev = ::sigabbrev_np(static_cast<int>(status.value));
        std::string text = "signal: " + std::to_string(status.value);
        if (abbrev) text += std::string(" (SIG") + abbrev + ")";
        return text;
    }
    // With bit 31 set, the code is shown in hex, as in 0xc0000005.
    if (status.value & 0x8000'0000u) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "exit code: 0x%x", status.value);
        return buf;
    }
    return "exit code: " + std::to_string(status.value);
}

}  // namespace ossilan::engine::detail
