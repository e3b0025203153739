// The server's child process: started in a process group of its own so that
// it never outlives the program, polled for its exit, and stopped politely
// (SIGTERM to the group and a grace period) before the whole group is killed.
//
// All of it runs on the supervisor thread, which owns the `RunningChild`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io_error.h"
#include "log_sink.h"
#include "ossilan/base/result.h"
#include "ossilan/base/unique_fd.h"
#include "ossilan/engine/supervisor.h"

namespace ossilan::engine::detail {

struct Command {
    std::filesystem::path program;  // run as given, without a search path
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // on top of the inherited ones
};

// Hands the server its bearer key in the form this platform keeps private to
// the user: here the environment, since every local user can read a process's
// command line but only its owner can read its environment. The server takes
// the key from "LLAMA_API_KEY" exactly as from "--api-key".
void pass_api_key(Command& command, const std::string& key);

// How a process ended: with an exit code, or killed by a signal.
struct ExitStatus {
    enum class Kind { Code, Signal };
    Kind kind = Kind::Code;
    std::uint32_t value = 0;

    static ExitStatus code(std::uint32_t c) { return {Kind::Code, c}; }
    static ExitStatus signal(std::uint32_t s) { return {Kind::Signal, s}; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 1"; "exit code: 0xc0000005" when bit 31 is set; for a signal
// "signal: 9 (SIGKILL)".
std::string exit_text(ExitStatus status);

// A started process: its id, which is also its process group id, and the
// parent's read ends of its standard output and standard error.
struct SpawnedChild {
    int pid = 0;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
    PumpStop pump_stop;  // for the pump threads of these pipes
};

// Starts `command` with standard input from /dev/null and both outputs piped,
// as the leader of a new process group that is killed when the spawning
// thread's process dies. No other descriptor of this process reaches it. A failure before or at exec comes back as its errno;
// nothing is left running then.
[[nodiscard]] Result<SpawnedChild, IoError> spawn_in_job(const Command& command);

class RunningChild {
public:
    explicit RunningChild(SpawnedChild child);
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    // Stops the process with a 0.2 s grace and kills whatever is left in its group.
    ~RunningChild();

    int pid() const { return pid_; }
    bool reaped() const { return !process_held_; }

    // The output pipes, for the pump threads (each can be taken once).
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }
    // Pump threads, joined by `stop` in the order added (standard output first).
    // Each is handed `pump_stop()`, which `stop` fires once the group is killed.
    void add_pump(std::thread pump);
    const PumpStop& pump_stop() const { return pump_stop_; }

    // Exited (the process then counts as reaped; its zombie is collected when
    // the group is killed by `stop` or the destructor) or still running
    // (nullopt). Never waits.
    [[nodiscard]] Result<std::optional<ExitStatus>, IoError> try_wait();
    // Polls every 20 ms at most, without reaping, until the process has exited
    // or `grace` has passed (nullopt). A grace of zero polls once.
    [[nodiscard]] Result<std::optional<ExitStatus>, IoError> wait_for_exit(Duration grace);
    // SIGTERM to the group and up to `grace` to exit, then the group is killed
    // and the process reaped. Gives how it ended; "child already reaped"
    // (InvalidInput) when it was reaped before, after killing the group anyway.
    Result<ExitStatus, IoError> graceful_stop(Duration grace);
    // `graceful_stop`, ignoring its outcome, then joins the pump threads: they
    // end at end of data, or soon after being told that the process is gone
    // when a process that left the group still holds the pipes.
    void stop(Duration grace);

private:
    // Kills the whole group and then reaps the leader, once. Until then the
    // leader (a zombie at worst) keeps the group id from being reused.
    Result<ExitStatus, IoError> end_group();
    // The exit of the process, read without reaping it; nullopt while it runs.
    [[nodiscard]] Result<std::optional<ExitStatus>, IoError> peek_exit() const;

    int pid_ = 0;
    bool process_held_ = false;  // running, or exited but not yet reported
    bool group_held_ = false;    // the leader is not reaped; its group may be killed
    UniqueFd stdout_;
    UniqueFd stderr_;
    PumpStop pump_stop_;
    std::optional<std::vector<std::thread>> pumps_;
};

}  // namespace ossilan::engine::detail
