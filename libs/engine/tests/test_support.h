// Helpers shared by the engine's tests: private temporary folders, file
// reading, process checks that ignore zombies, and bounded polling.
#pragma once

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
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    return line[close + 2];
}

// Alive and not a zombie.
inline bool process_alive(int pid) {
    const char s = process_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

// Live (non-zombie) processes whose process group is `pgid`.
inline std::vector<int> live_group_members(int pgid) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid, pg;
        if (!(rest >> state >> ppid >> pg)) continue;
        if (pg == pgid && state != 'Z' && state != 'X') found.push_back(std::stoi(name));
    }
    return found;
}

// Polls `cond` every 10 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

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
