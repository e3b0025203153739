#include "ossilan/base/os_error.h"

#include <cstring>

namespace ossilan {

std::string system_message(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return msg;
}

std::string OsError::text() const {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace ossilan
