// Support for tests: what /proc tells about processes, to check that a test
// left nothing running behind it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ossilan::testing {

// The fields of "/proc/<pid>/stat" the tests look at.
struct ProcessEntry {
    pid_t pid = 0;
    std::string name;  // the command name between the parentheses
    char state = 0;    // R, S, Z, ...
    pid_t parent = 0;
    pid_t group = 0;

    // Ended, or ended and not yet reaped.
    bool gone() const { return state == 'Z' || state == 'X'; }
};

// "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses, so
// the fields are read after the last ')'. Nothing when there is no such process.
inline std::optional<ProcessEntry> process_entry(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    if (!(rest >> entry.state >> entry.parent >> entry.group)) return std::nullopt;
    return entry;
}

// Every process /proc lists now.
inline std::vector<ProcessEntry> process_entries() {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = item.path().filename().string();
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc{} || end != name.data() + name.size()) continue;
        if (auto entry = process_entry(pid)) out.push_back(std::move(*entry));
    }
    return out;
}

// The process's arguments from "/proc/<pid>/cmdline"; empty when it is gone.
inline std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
    return args;
}

// Every live (not zombie) direct child of this process.
inline std::vector<pid_t> live_children() {
    std::vector<pid_t> out;
    for (const auto& entry : process_entries())
        if (entry.parent == ::getpid() && !entry.gone()) out.push_back(entry.pid);
    return out;
}

}  // namespace ossilan::testing
