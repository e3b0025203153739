/*
 * Runs the readiness loop for one launch. Each round checks the stop flag, the child's exit and
 * the deadline, then probes the endpoints in probe_endpoints order, with each probe bounded by at
 * most one second. A 200 answer that contains a ready marker is followed by the same call without
 * the key, and only a 401 or 403 to that repeat counts as ready. Failed and Stopped outcomes stop
 * the child before returning, while Exited leaves it to its owner.
 */
#include "readiness.h"

#include <algorithm>
#include <thread>

#include "durations.h"
#include "probe.h"

namespace ossilan::engine::detail {

bool sleep_unless_stopped(const std::atomic<bool>& stop, Duration d) {
    const auto start = Clock::now();
    d = non_negative(d);
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);
        // The flag is read once more when the time is up, so a stop set during the last slice is
        // still reported.
        if (elapsed >= d) return stop.load();
        if (stop.load()) return true;
        // Slices of at most 20 ms bound how late a stop is noticed; a d of 50 ms sleeps about 20,
        // 20, then 10 ms.
        std::this_thread::sleep_for(std::min<Duration>(d - elapsed, std::chrono::milliseconds(20)));
    }
}

namespace {

bool has_marker(const std::string& body) {
    // A plain substring search, so a marker anywhere in the body counts, even inside a string
    // value.
    return std::any_of(ready_markers.begin(), ready_markers.end(),
                       [&](std::string_view m) { return body.find(m) != std::string::npos; });
}

ReadinessOutcome failed(RunningChild& child, Duration grace, std::string reason) {
    child.stop(grace);
    return {ReadinessOutcome::Kind::Failed, {}, EngineError{std::move(reason), EngineErrorKind::Launch}};
}

}  // namespace

ReadinessOutcome await_ready(RunningChild& child, const ReadinessParams& p, const LogHandle& log,
                             const std::atomic<bool>& stop) {
    // One deadline covers every round of this launch, including the time spent in probes and
    // pauses.
    const auto deadline = deadline_after(Clock::now(), p.ready_timeout);
    // A non-positive interval falls back to 20 ms, so the loop cannot spin without sleeping.
    const Duration pause =
        p.probe_interval <= Duration::zero() ? Duration(std::chrono::milliseconds(20)) : p.probe_interval;
    const std::string log_text = p.log_path.string();

    for (;;) {
        if (stop.load()) {
            child.stop(p.stop_grace);
            return {ReadinessOutcome::Kind::Stopped, {}, {}};
        }
        // try_wait reports an exit without reaping, and the Exited outcome returns without
        // stopping the child.
        auto exited = child.try_wait();
        if (!exited) return failed(child, p.stop_grace, "failed to wait for llama-server: " + exited.error().text);
        if (*exited) return {ReadinessOutcome::Kind::Exited, exit_text(**exited), {}};

        const Duration left = time_left(Clock::now(), deadline);
        if (left == Duration::zero())
            return failed(child, p.stop_grace,
                          "llama-server did not answer an inference call on 127.0.0.1:" +
                              std::to_string(p.port) + " within " + seconds_text(p.ready_timeout) +
                              "s. log: " + log_text);
        // Each probe gets one second at most, or less near the deadline; with 0.3 s left, each
        // connect, send and recv gets 0.3 s.
        const Duration timeout = std::min<Duration>(left, std::chrono::seconds(1));

        for (const auto& endpoint : probe_endpoints) {
            auto answer = probe_request("127.0.0.1", p.port, endpoint.path, p.key, endpoint.body, timeout);
            // A transport error ends this round and retries after the pause, since the server may
            // not be listening yet.
            if (!answer) break;
            const auto status = answer->status;
            // A 404 moves on to the next endpoint, so a server without the chat route is tried on
            // "/completion".
            if (status == 404) continue;
            if (status == 401 || status == 403)
                return failed(child, p.stop_grace, "llama-server rejected the per-launch bearer token");
            // Any other status, or a 200 without a marker, means not ready yet.
            if (status != 200 || !has_marker(answer->body)) break;
            // The repeat omits the key, and only a refusal shows that the key is enforced. A
            // transport error retries the round, and any other status fails the launch.
            auto repeat = probe_request("127.0.0.1", p.port, endpoint.path, std::nullopt, endpoint.body, timeout);
            if (!repeat) break;
            if (repeat->status == 401 || repeat->status == 403) {
                log_line(log, "supervisor: ready");
                return {ReadinessOutcome::Kind::Ready, {}, {}};
            }
            return failed(child, p.stop_grace,
                          "llama-server accepted a request without the bearer token (HTTP " +
                              std::to_string(repeat->status) + "). log: " + log_text);
        }

        // The pause is cut to the time left, so the deadline is checked right after it.
        if (sleep_unless_stopped(stop, std::min(pause, left))) {
            child.stop(p.stop_grace);
            return {ReadinessOutcome::Kind::Stopped, {}, {}};
        }
    }
}

}  // namespace ossilan::engine::detail
