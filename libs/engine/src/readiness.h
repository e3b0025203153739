// Readiness check after each launch: the server is ready once it has answered
// a one-token inference call carrying the bearer key (on "/v1/chat/completions",
// or "/completion" when the first answers 404) and then refused the same call
// without the key. The check also watches for the server's exit, the stop flag
// and a deadline of `ready_timeout` per launch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "log_sink.h"
#include "ossilan/engine/supervisor.h"
#include "process.h"

namespace ossilan::engine::detail {

struct ProbeEndpoint {
    std::string_view path;
    std::string_view body;
};

inline constexpr std::array<ProbeEndpoint, 2> probe_endpoints{{
    {"/v1/chat/completions",
     R"({"model":"local","messages":[{"role":"user","content":"ping"}],"max_tokens":1})"},
    {"/completion", R"({"prompt":"ping","n_predict":1,"max_tokens":1})"},
}};

inline constexpr std::array<std::string_view, 3> ready_markers{
    R"("choices")", R"("tokens_predicted")", R"("completion_tokens")"};

// Sleeps `d` in slices of at most 20 ms; true as soon as the stop flag is seen
// set, false when the time passed without it. Zero answers the flag at once.
bool sleep_unless_stopped(const std::atomic<bool>& stop, Duration d);

struct ReadinessOutcome {
    enum class Kind { Ready, Exited, Failed, Stopped };
    Kind kind = Kind::Stopped;
    std::string exit_text;  // for Exited
    EngineError error;      // for Failed
};

struct ReadinessParams {
    Duration ready_timeout;
    Duration probe_interval;  // zero means 20 ms
    Duration stop_grace;
    std::uint16_t port = 0;
    std::string key;
    std::filesystem::path log_path;
};

// Probes until ready, exited, failed or stopped. For Failed and Stopped the
// server has been stopped with `stop_grace`; for Ready it still runs. Writes
// "supervisor: ready" to the log on success. Failures (all Launch):
//   "failed to wait for llama-server: {e}",
//   "llama-server did not answer an inference call on 127.0.0.1:{port} within {secs}s. log: {log_path}",
//   "llama-server rejected the per-launch bearer token",
//   "llama-server accepted a request without the bearer token (HTTP {status}). log: {log_path}".
ReadinessOutcome await_ready(RunningChild& child, const ReadinessParams& params, const LogHandle& log,
                             const std::atomic<bool>& stop);

}  // namespace ossilan::engine::detail
