// Small operating-system services of the supervisor start: the random source,
// reserving a free loopback port, naming the current thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ossilan/base/os_error.h"
#include "ossilan/base/result.h"

namespace ossilan::engine::detail {

// Fills `out` from the system's cryptographic random source.
[[nodiscard]] Result<void, OsError> fill_random(std::span<std::uint8_t> out);

// Binds a listening TCP socket to 127.0.0.1 port 0, reads the port the system
// assigned and closes the socket again. May give 0 if the system did.
[[nodiscard]] Result<std::uint16_t, OsError> reserve_loopback_port();

// Names the calling thread; names longer than the system allows are cut.
void set_current_thread_name(const std::string& name);

}  // namespace ossilan::engine::detail
