// Helpers shared by the engine's tests: private temporary folders, file
// reading, process checks that ignore zombies, and bounded polling.
#pragma once

#include "ossilan/testing/eventually.h"
#include "ossilan/testing/processes.h"
#include "ossilan/testing/temp_dir.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ossilan::engine::testing {

namespace fs = std::filesystem;

using ossilan::testing::read_file;
using ossilan::testing::TempDir;
using ossilan::testing::write_file;

// One character of /proc/<pid>/stat: R, S, Z, ...; 0 when there is no such process.
inline char process_state(int pid) {
    const auto entry = ossilan::testing::process_entry(pid);
    return entry ? entry->state : 0;
}

// Alive and not a zombie.
inline bool process_alive(int pid) {
    const auto entry = ossilan::testing::process_entry(pid);
    return entry && !entry->gone();
}

// Live (non-zombie) processes whose process group is `pgid`.
inline std::vector<int> live_group_members(int pgid) {
    std::vector<int> found;
    for (const auto& entry : ossilan::testing::process_entries())
        if (entry.group == pgid && !entry.gone()) found.push_back(entry.pid);
    return found;
}

using ossilan::testing::eventually;

// "<pid> <port>" lines written by the fake server's --fake-pidfile, in launch order.
inline std::vector<std::pair<int, int>> launches(const fs::path& pidfile) {
    std::vector<std::pair<int, int>> out;
    std::istringstream in(read_file(pidfile));
    int pid, port;
    while (in >> pid >> port) out.emplace_back(pid, port);
    return out;
}

inline std::vector<int> launched_pids(const fs::path& pidfile) {
    std::vector<int> pids;
    for (auto [pid, port] : launches(pidfile)) pids.push_back(pid);
    return pids;
}

inline std::vector<int> launched_ports(const fs::path& pidfile) {
    std::vector<int> ports;
    for (auto [pid, port] : launches(pidfile)) ports.push_back(port);
    return ports;
}

// The shortest of up to `tries` runs of `run` (each giving a duration),
// stopping early at one below `enough`: a bound on a wait that scheduling on
// a loaded machine may stretch once, but not every time.
template <typename Run>
auto fastest_of(int tries, decltype(std::declval<Run>()()) enough, Run run) {
    auto best = run();
    for (int i = 1; i < tries && !(best < enough); ++i) best = std::min(best, run());
    return best;
}

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace ossilan::engine::testing
