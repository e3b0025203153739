// Supervised llama-server: one local inference server as a child process.
//
// `Supervisor::start` checks the settings, reserves a free loopback port, draws
// a fresh bearer key, opens the capped server log and starts the thread
// "llama-supervisor", which launches the server, copies its output into the
// log, waits until it answers an inference call with the key and refuses the
// same call without it, and restarts it after a crash (same port and key) with
// an exponentially growing wait until `max_restarts` is used up.
//
//     auto cfg = ossilan::engine::program_supervisor_config(server, model);
//     auto sup = OSSILAN_TRY(ossilan::engine::Supervisor::start(std::move(cfg)));
//     // POST to http://127.0.0.1:<sup.port()>/v1/chat/completions with
//     // "Authorization: Bearer <sup.api_key()>".
//     if (auto failed = sup.failure()) { /* the server is gone for good */ }
//     // Destroying `sup` stops the server and joins the thread.
//
// The server runs in its own process group and is killed when this process
// dies; stopping it sends SIGTERM to the group, waits `stop_grace`, then kills
// the whole group (the server and anything it started).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ossilan/base/result.h"

namespace ossilan::engine {

// Durations of the settings. Negative values count as zero; sums and products
// computed from them saturate at Duration::max() instead of overflowing.
using Duration = std::chrono::nanoseconds;

// What the caller should make of a failure: `Launch` covers the settings, the
// port, the launch, the readiness and key checks and the restart limit;
// `Fault` is a failure of the supervisor thread itself.
enum class EngineErrorKind { Launch, Fault };

// The engine's failure value. `reason` is a diagnostic text for the caller;
// it is not meant to be shown to the user.
struct EngineError {
    std::string reason;
    EngineErrorKind failure_kind = EngineErrorKind::Launch;

    friend bool operator==(const EngineError&, const EngineError&) = default;
};

// Launch settings, owned by the supervisor thread for its whole life.
struct SupervisorConfig {
    std::filesystem::path binary_path;  // the llama-server executable; must exist
    // Appended in order after "--host 127.0.0.1 --port P [--model M]"; the key goes in the
    // environment (see process.h).
    std::vector<std::string> extra_args;
    // Set on top of the inherited environment of every launch.
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::filesystem::path log_dir;  // folder of "llama-server.log", created when missing
    std::optional<std::filesystem::path> model_path;  // gives "--model" when present
    Duration ready_timeout{0};    // per launch; must be greater than zero
    Duration probe_interval{0};   // pause between probe cycles; zero means 20 ms
    Duration restart_backoff{0};  // wait before the first restart
    std::uint32_t backoff_factor = 0;  // multiplier per further restart; 0 counts as 1
    Duration stop_grace{0};       // time after SIGTERM before the group is killed
    std::uint64_t log_max_bytes = 0;   // log size cap; must not be 0
    std::uint64_t log_keep = 0;        // older log copies kept; 0 keeps none
    std::uint32_t max_restarts = 0;    // over the whole life; 0 never restarts
};

// Length of the server's context in tokens (its "-c" option).
inline constexpr std::uint32_t context_tokens = 16384;

// The program's fixed server options, in order: "--offline", "--no-jinja",
// "--chat-template", "chatml", "--no-webui", "--no-mmproj", "--log-disable",
// "-c", "<context>", "-np", "1".
std::vector<std::string> server_args(std::uint32_t context = context_tokens);

// The program's settings: `server_args()`, no extra environment, log folder
// `default_log_dir()`, ready_timeout 60 s, probe_interval 200 ms,
// restart_backoff 200 ms, backoff_factor 2, stop_grace 2 s, log_max_bytes
// 1,048,576, log_keep 3, max_restarts 2 (a start budget of 187.6 s).
SupervisorConfig program_supervisor_config(std::filesystem::path binary_path,
                                           std::optional<std::filesystem::path> model_path);

// The longest `Supervisor::start` waits for readiness with these settings:
// ready_timeout × (max_restarts + 1) + stop_grace + every restart wait + 5 s,
// saturating at Duration::max().
Duration start_budget(const SupervisorConfig& config);

// Folder of the server log: $APPDATA/ossilan/logs when APPDATA is set and not
// empty, else <data folder>/ossilan/logs with the user's data folder
// (`ossilan::user_data_dir`). A user without one gets "logs" in a folder of
// their own in the temporary folder, "ossilan-<uid>", made here with mode
// 0700 when missing; when that one is not theirs alone (another owner, a
// link, open to others) the answer is empty, which `Supervisor::start`
// refuses as a log folder that cannot be used. Never the current folder.
std::filesystem::path default_log_dir();

namespace detail {
struct SupervisorShared;
}

// Handle of one supervised server. Move-only; destroying it stops the server
// and waits for the supervisor thread to end.
class Supervisor {
public:
    // Starts one supervised server and blocks until it is ready, has failed,
    // or `start_budget(config)` has passed. Each call draws a new port and key.
    // On failure nothing of the attempt is left running. Failure texts:
    //   "log_max_bytes must be greater than 0", "ready_timeout must be greater than 0",
    //   "llama-server binary not found at {path}",
    //   "could not reserve a free port on 127.0.0.1: {e}",
    //   "could not open the llama-server log: {e}",
    //   "could not start the supervisor thread: {e}" (Fault),
    //   "timed out waiting for llama-server to become ready",
    //   or whatever the supervisor thread published (launch, readiness,
    //   bearer-key and restart-limit failures).
    [[nodiscard]] static Result<Supervisor, EngineError> start(SupervisorConfig config);

    Supervisor(Supervisor&&) noexcept;
    Supervisor& operator=(Supervisor&&) noexcept;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    ~Supervisor();

    // The failure the supervisor gave up with, or none while it still looks
    // after a server (also none once a stop was requested).
    [[nodiscard]] std::optional<EngineError> failure() const;

    // Requests a stop and joins the supervisor thread, which stops the server
    // (SIGTERM, `stop_grace`, then the group is killed). A second call succeeds
    // at once. Fails only with "llama-server supervisor panicked during
    // shutdown" (Fault) when the thread ended through an unexpected failure.
    Result<void, EngineError> shutdown();

    // 64 lower-case hexadecimal characters, drawn at this start.
    const std::string& api_key() const { return api_key_; }
    // Loopback TCP port of the server, fixed across restarts.
    std::uint16_t port() const { return port_; }
    // `log_dir` joined with "llama-server.log".
    const std::filesystem::path& log_path() const { return log_path_; }

private:
    Supervisor() = default;

    std::string api_key_;
    std::filesystem::path log_path_;
    std::shared_ptr<detail::SupervisorShared> shared_;  // stop flag, status slot, thread
    std::uint16_t port_ = 0;
};

}  // namespace ossilan::engine
