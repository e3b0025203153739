#include "server_processes.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace ossilan::e2e {
namespace {

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "/proc/<pid>/stat": "pid (comm) state ppid ..."; comm may hold blanks and
// parentheses, so parse from the last ')'.
std::optional<ProcInfo> read_stat(pid_t pid) {
    auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
    ProcInfo info{pid, 0, stat[close + 2]};
    const char* first = stat.data() + close + 4;
    const char* last = stat.data() + stat.size();
    if (std::from_chars(first, last, info.ppid).ec != std::errc{}) return std::nullopt;
    return info;
}

template <typename Keep>
std::vector<pid_t> children_where(Keep keep) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
        auto info = read_stat(pid);
        if (!info || info->ppid != ::getpid() || info->state == 'Z') continue;
        if (keep(pid)) found.push_back(pid);
    }
    return found;
}

}  // namespace

std::vector<pid_t> servers_on_port(std::uint16_t port) {
    const auto wanted = std::to_string(port);
    return children_where([&](pid_t pid) {
        auto cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        std::string previous;
        std::size_t start = 0;
        while (start < cmdline.size()) {
            auto end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            std::string arg = cmdline.substr(start, end - start);
            if (previous == "--port" && arg == wanted) return true;
            previous = std::move(arg);
            start = end + 1;
        }
        return false;
    });
}

std::vector<pid_t> live_children() {
    return children_where([](pid_t) { return true; });
}

}  // namespace ossilan::e2e
