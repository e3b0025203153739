// Saturating arithmetic on setting durations, clamped deadlines, and the
// short duration form of the supervisor's log lines ("200ms", "1.5s", "0ns").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ossilan/engine/supervisor.h"

namespace ossilan::engine::detail {

using Clock = std::chrono::steady_clock;

// Negative durations count as zero.
Duration non_negative(Duration d);
// a + b, saturating at Duration::max().
Duration saturating_add(Duration a, Duration b);
// d × k, saturating at Duration::max().
Duration saturating_mul(Duration d, std::uint64_t k);
// now + d, clamped to the clock's latest time point.
Clock::time_point deadline_after(Clock::time_point now, Duration d);
// Time left until `deadline`, zero when it has passed.
Duration time_left(Clock::time_point now, Clock::time_point deadline);

// Unit "s" from one second, "ms" from one millisecond, "µs" from one
// microsecond, else "ns"; the whole count, then "." and the rest below one unit
// with trailing zeros removed when that rest is not zero.
std::string duration_text(Duration d);

// Seconds in single precision with one decimal: "60.0", "2.5".
std::string seconds_text(Duration d);

}  // namespace ossilan::engine::detail
