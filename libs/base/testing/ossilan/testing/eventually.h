// Support for tests: bounded polling for a state another thread or process
// reaches in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace ossilan::testing {

// Polls `cond` every 10 ms until it holds or `limit` has passed; a last look
// after the limit, so a slow scheduler cannot fail a state already reached.
template <typename Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace ossilan::testing
