// Finds the llama-server processes that this test process started, through
// /proc: direct children whose command line holds "--port" <port>.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include <ossilan/testing/processes.h>

namespace ossilan::e2e {

std::vector<pid_t> servers_on_port(std::uint16_t port);

// Every live (not zombie) direct child of this process.
using ossilan::testing::live_children;

}  // namespace ossilan::e2e
