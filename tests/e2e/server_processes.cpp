#include "server_processes.h"

#include <string>

#include <ossilan/testing/temp_dir.h>

namespace ossilan::e2e {

std::vector<pid_t> servers_on_port(std::uint16_t port) {
    const auto wanted = std::to_string(port);
    std::vector<pid_t> found;
    for (pid_t pid : live_children()) {
        auto cmdline = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::string previous;
        std::size_t start = 0;
        while (start < cmdline.size()) {
            auto end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            std::string arg = cmdline.substr(start, end - start);
            if (previous == "--port" && arg == wanted) {
                found.push_back(pid);
                break;
            }
            previous = std::move(arg);
            start = end + 1;
        }
    }
    return found;
}

}  // namespace ossilan::e2e
