/*
 * Collects each live direct child whose command line holds "--port" immediately followed by the
 * decimal port, listing each pid at most once.
 */
#include "server_processes.h"

#include <string>

namespace ossilan::e2e {

std::vector<pid_t> servers_on_port(std::uint16_t port) {
    const auto wanted = std::to_string(port);
    std::vector<pid_t> found;
    for (pid_t pid : live_children()) {
        const auto args = testing::command_line(pid);
        for (std::size_t i = 1; i < args.size(); ++i) {
            // Only the two-argument form matches, so "--port=8080" is not found; the break stops a
            // pid from being added twice.
            if (args[i - 1] == "--port" && args[i] == wanted) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

}  // namespace ossilan::e2e
