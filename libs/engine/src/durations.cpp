/*
 * Arithmetic on nanosecond durations that treats negative values as zero and saturates at
 * Duration::max() or the latest time point instead of overflowing, plus text forms for messages.
 */
#include "durations.h"

#include <cstdio>
#include <limits>

namespace ossilan::engine::detail {

Duration non_negative(Duration d) { return d < Duration::zero() ? Duration::zero() : d; }

Duration saturating_add(Duration a, Duration b) {
    a = non_negative(a);
    b = non_negative(b);
    // The test is done before adding so the signed sum never overflows.
    if (a > Duration::max() - b) return Duration::max();
    return a + b;
}

Duration saturating_mul(Duration d, std::uint64_t k) {
    d = non_negative(d);
    // Handling k == 0 here also keeps the division below from dividing by zero.
    if (k == 0 || d == Duration::zero()) return Duration::zero();
    const auto max = static_cast<std::uint64_t>(Duration::max().count());
    const auto n = static_cast<std::uint64_t>(d.count());
    if (n > max / k) return Duration::max();
    return Duration(static_cast<Duration::rep>(n * k));
}

Clock::time_point deadline_after(Clock::time_point now, Duration d) {
    d = non_negative(d);
    const auto room = Clock::time_point::max() - now;
    // If d reaches the room left before the latest time point, that latest point is returned
    // rather than an overflowed one.
    if (std::chrono::duration_cast<Duration>(room) <= d) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

Duration time_left(Clock::time_point now, Clock::time_point deadline) {
    // A deadline already passed gives zero, never a negative wait.
    if (now >= deadline) return Duration::zero();
    return std::chrono::duration_cast<Duration>(deadline - now);
}

std::string duration_text(Duration d) {
    const auto ns = static_cast<std::uint64_t>(non_negative(d).count());
    struct Unit { std::uint64_t size; int digits; const char* name; };
    static constexpr Unit units[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
    for (const auto& u : units) {
        // The largest unit not above the value is used, and the ns unit is always taken. 1,500,000
        // ns gives 1 ms with a rest of 500000, which becomes "1.5ms".
        if (ns < u.size && u.size != 1) continue;
        std::string text = std::to_string(ns / u.size);
        if (const auto rest = ns % u.size; rest != 0) {
            std::string frac = std::to_string(rest);
            // Leading zeros keep the fraction's place: a rest of 50 in ms becomes "000050", which
            // is then trimmed to "1.00005ms".
            frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            text += "." + frac;
        }
        return text + u.name;
    }
    return "0ns";
}

std::string seconds_text(Duration d) {
    d = non_negative(d);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = (d - secs).count();
    const float value = static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f;
    char buf[64];
    // One decimal place, so 1,500,000,000 ns gives "1.5".
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(value));
    return buf;
}

}  // namespace ossilan::engine::detail
