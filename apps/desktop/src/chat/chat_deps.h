// What the chat subsystem takes besides the catalog (`CommandDeps::chat`): the
// launch environment of the server, a seam before each launch and the read
// limit. The product leaves all three at their defaults.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chat/request.h"

namespace ossilan::desktop::chat {

struct ChatDeps {
    // Set on top of the inherited environment of every server launch.
    std::vector<std::pair<std::string, std::string>> server_env;
    // Runs on the blocking worker right before each server launch (tests hold
    // a start here, or make it fail).
    std::function<void()> before_server_start;
    // Bound on each wait for data from the local server.
    std::chrono::milliseconds read_timeout = default_read_timeout;
};

}  // namespace ossilan::desktop::chat
