// The thread "llama-supervisor": launches the server, has its output copied
// into the log, runs the readiness check, publishes the status, watches the
// ready server every 20 ms and restarts it after an exit (same port and key)
// until `max_restarts` restarts over its whole life are used up.
//
// It never holds the status slot's lock while it logs, sleeps, probes or
// stops a server, and never holds it together with the log's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <string>

#include "log_sink.h"
#include "ossilan/engine/supervisor.h"
#include "status_slot.h"

namespace ossilan::engine::detail {

struct SupervisorShared {
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<StatusSlot> status_slot = std::make_shared<StatusSlot>();
    // Set when a failure got past the guard of `supervisor_main`.
    std::shared_ptr<std::atomic<bool>> escaped = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> thread_handle;
};

struct RestartDecision {
    enum class Kind { Restart, GiveUp, Stop };
    Kind kind = Kind::Stop;
    EngineError error;  // for GiveUp
};

// After an exit with `exit_text`: Stop when a stop was requested; Restart
// after logging "supervisor: exited status=...; restart n of max in <wait>"
// and waiting restart_backoff × factor^count (count is then incremented);
// GiveUp with "llama-server crashed and was restarted {max} times (last exit
// status: {text}). log: {log_path}" after logging "supervisor: giving up after
// the restart limit" when the restarts are used up.
RestartDecision decide_restart(const std::atomic<bool>& stop, const SupervisorConfig& config,
                               std::uint32_t& restart_count, const std::string& exit_text,
                               const LogHandle& log, const std::filesystem::path& log_path);

// The loop of attempts. Returns after seeing the stop flag or after
// publishing Failed.
void supervise(const SupervisorConfig& config, const std::string& key, std::uint16_t port,
               StatusSlot& slot, const std::atomic<bool>& stop, const LogHandle& log);

// Thread body: `supervise` under a guard that publishes "llama-server
// supervisor panicked" (Fault) for any unexpected failure.
void supervisor_main(SupervisorConfig config, std::string key, std::uint16_t port,
                     std::shared_ptr<StatusSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                     LogHandle log, std::shared_ptr<std::atomic<bool>> escaped);

}  // namespace ossilan::engine::detail
