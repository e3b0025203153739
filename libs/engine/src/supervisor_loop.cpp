/*
 * Runs the supervisor thread's loop of attempts. Each pass spawns the server with the same port
 * and key, copies its stdout and stderr into the log on two threads, waits for readiness, then
 * polls the ready server every 20 ms until it exits or a stop is seen. After an exit
 * decide_restart picks Restart, Stop or GiveUp from one restart count kept for the supervisor's
 * whole life.
 */
#include "supervisor_loop.h"

#include <thread>

#include "durations.h"
#include "process.h"
#include "readiness.h"
#include "system.h"

namespace ossilan::engine::detail {

RestartDecision decide_restart(const std::atomic<bool>& stop, const SupervisorConfig& config,
                               std::uint32_t& restart_count, const std::string& exit_text,
                               const LogHandle& log, const std::filesystem::path& log_path) {
    if (stop.load()) return {RestartDecision::Kind::Stop, {}};
    // The count before this restart is the exponent: with 200 ms and factor 2, the first restart
    // waits 200 ms, the second 400 ms.
    const std::uint32_t n = restart_count;
    if (n < config.max_restarts) {
        restart_count = n + 1;
        const std::uint64_t factor = config.backoff_factor == 0 ? 1 : config.backoff_factor;
        Duration wait = non_negative(config.restart_backoff);
        // Multiplying stops early once the wait is zero, saturated or the factor is 1, since it
        // can no longer change.
        for (std::uint32_t i = 0; i < n && wait != Duration::max() && wait != Duration::zero() && factor != 1; ++i)
            wait = saturating_mul(wait, factor);
        log_line(log, "supervisor: exited status=" + exit_text + "; restart " +
                          std::to_string(restart_count) + " of " + std::to_string(config.max_restarts) +
                          " in " + duration_text(wait));
        // A stop seen during the wait ends supervision instead of restarting.
        if (sleep_unless_stopped(stop, wait)) return {RestartDecision::Kind::Stop, {}};
        return {RestartDecision::Kind::Restart, {}};
    }
    EngineError error{"llama-server crashed and was restarted " + std::to_string(config.max_restarts) +
                          " times (last exit status: " + exit_text + "). log: " + log_path.string(),
                      EngineErrorKind::Launch};
    log_line(log, "supervisor: giving up after the restart limit");
    return {RestartDecision::Kind::GiveUp, std::move(error)};
}

namespace {

// Arguments go in this order: host and port, then the model when set, then extra_args;
// pass_api_key adds the key to the command.
Command build_command(const SupervisorConfig& config, const std::string& key, std::uint16_t port) {
    Command cmd;
    cmd.program = config.binary_path;
    cmd.args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
    if (config.model_path) {
        cmd.args.push_back("--model");
        cmd.args.push_back(config.model_path->string());
    }
    cmd.args.insert(cmd.args.end(), config.extra_args.begin(), config.extra_args.end());
    cmd.env = config.extra_env;
    pass_api_key(cmd, key);
    return cmd;
}

}  // namespace

void supervise(const SupervisorConfig& config, const std::string& key, std::uint16_t port,
               StatusSlot& slot, const std::atomic<bool>& stop, const LogHandle& log) {
    const auto log_path = config.log_dir / log_file_name;
    // Counted over all launches, so exits after a server was ready use up the same limit as exits
    // before it.
    std::uint32_t restart_count = 0;
    const ReadinessParams params{config.ready_timeout, config.probe_interval, config.stop_grace,
                                 port, key, log_path};

    for (;;) {
        if (stop.load()) return;
        // A failed spawn is final: it is published as Failed without a restart.
        auto spawned = spawn_in_job(build_command(config, key, port));
        if (!spawned) {
            slot.publish(SupervisorStatus::failed(
                {"failed to spawn llama-server: " + spawned.error().text, EngineErrorKind::Launch}));
            return;
        }
        auto child = std::make_unique<RunningChild>(std::move(*spawned));
        // A thread that cannot be created throws; the guard of supervisor_main
        // reports it, and `child` stops the server on the way out.
        child->add_pump(std::thread(pump_output, child->take_stdout(), log, child->pump_stop()));
        child->add_pump(std::thread(pump_output, child->take_stderr(), log, child->pump_stop()));
        log_line(log, "supervisor: spawn pid=" + std::to_string(child->pid()) + " port=" + std::to_string(port));

        auto outcome = await_ready(*child, params, log, stop);
        switch (outcome.kind) {
            case ReadinessOutcome::Kind::Ready:
                // On a later launch the slot is already Ready, and mark_ready leaves it so.
                slot.mark_ready();
                break;
            case ReadinessOutcome::Kind::Exited: {
                // The exited child is released before the backoff wait in decide_restart.
                child.reset();
                auto decision = decide_restart(stop, config, restart_count, outcome.exit_text, log, log_path);
                if (decision.kind == RestartDecision::Kind::Restart) continue;
                if (decision.kind == RestartDecision::Kind::GiveUp)
                    slot.publish(SupervisorStatus::failed(std::move(decision.error)));
                return;
            }
            case ReadinessOutcome::Kind::Failed:
                child.reset();
                slot.publish(SupervisorStatus::failed(std::move(outcome.error)));
                return;
            case ReadinessOutcome::Kind::Stopped:
                return;
        }

        // Watch the ready server.
        if (stop.load()) {
            child->stop(config.stop_grace);
            return;
        }
        std::optional<std::string> exit_text_seen;
        for (;;) {
            auto polled = child->try_wait();
            // A failure to poll is treated like an exit, with the error text as the exit status.
            if (!polled) {
                exit_text_seen = polled.error().text;
                break;
            }
            if (*polled) {
                exit_text_seen = exit_text(**polled);
                break;
            }
            if (sleep_unless_stopped(stop, std::chrono::milliseconds(20)) || stop.load()) break;
        }
        // stop runs on every way out of the watch, after an exit as well as after a stop.
        child->stop(config.stop_grace);
        // Without an exit text the watch ended on a stop, so there is nothing to restart.
        if (stop.load() || !exit_text_seen) return;
        auto decision = decide_restart(stop, config, restart_count, *exit_text_seen, log, log_path);
        if (decision.kind == RestartDecision::Kind::GiveUp) {
            slot.publish(SupervisorStatus::failed(std::move(decision.error)));
            return;
        }
        if (decision.kind == RestartDecision::Kind::Stop) return;
        child.reset();
    }
}

void supervisor_main(SupervisorConfig config, std::string key, std::uint16_t port,
                     std::shared_ptr<StatusSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                     LogHandle log, std::shared_ptr<std::atomic<bool>> escaped) {
    // "llama-supervisor" has 16 bytes, so set_current_thread_name cuts it to 15 on Linux.
    set_current_thread_name("llama-supervisor");
    try {
        try {
            supervise(config, key, port, *slot, *stop, log);
        } catch (...) {
            // Any exception from supervise becomes a Fault status, so a waiting start or a later
            // failure call sees it.
            slot->publish(SupervisorStatus::failed({"llama-server supervisor panicked", EngineErrorKind::Fault}));
        }
    } catch (...) {
        // Reached only when publishing that status throws; shutdown reports it through escaped.
        escaped->store(true);
    }
}

}  // namespace ossilan::engine::detail
