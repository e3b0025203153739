// Support for tests and benchmarks: file content that cannot be mistaken for
// a shifted or truncated copy of itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ossilan::testing {

// Bytes that differ from one position to the next, so a wrong offset shows;
// another `seed` gives other bytes of the same length.
inline std::string model_bytes(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace ossilan::testing
