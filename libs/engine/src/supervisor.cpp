/*
 * Starts and owns the supervisor thread for one llama-server. start checks the configuration,
 * reserves a loopback port, draws a random bearer key and opens the log, then runs supervisor_main
 * on a new thread and blocks until the shared status slot leaves Pending or the start_budget time
 * runs out. The caller gets a Supervisor only on Ready; otherwise the stop flag is set and the
 * thread joined first. Later, failure reads the slot, and shutdown, the destructor and move
 * assignment set the stop flag and join.
 */
#include "ossilan/engine/supervisor.h"

#include <array>
#include <system_error>

#include "durations.h"
#include "log_sink.h"
#include "status_slot.h"
#include "supervisor_loop.h"
#include "system.h"

namespace ossilan::engine {

using detail::Clock;

std::vector<std::string> server_args(std::uint32_t context) {
    return {"--offline",     "--no-jinja", "--chat-template", "chatml", "--no-webui", "--no-mmproj",
            "--log-disable", "-c",         std::to_string(context), "-np",  "1"};
}

// max_restarts 2 allows up to three launches over the supervisor's life, with restart waits of 200
// ms, then 400 ms.
SupervisorConfig program_supervisor_config(std::filesystem::path binary_path,
                                           std::optional<std::filesystem::path> model_path) {
    using namespace std::chrono_literals;
    SupervisorConfig c;
    c.binary_path = std::move(binary_path);
    c.extra_args = server_args();
    c.log_dir = default_log_dir();
    c.model_path = std::move(model_path);
    c.ready_timeout = 60s;
    c.probe_interval = 200ms;
    c.restart_backoff = 200ms;
    c.backoff_factor = 2;
    c.stop_grace = 2s;
    c.log_max_bytes = 1'048'576;
    c.log_keep = 3;
    c.max_restarts = 2;
    return c;
}

// Worst-case time to start: every launch using its full ready_timeout, one stop_grace, each
// backoff wait, plus 5 s. With program_supervisor_config: 3 × 60 s + 2 s = 182 s, the 200 ms and
// 400 ms backoffs give 182.6 s, and the result is 187.6 s.
Duration start_budget(const SupervisorConfig& c) {
    using detail::saturating_add;
    using detail::saturating_mul;
    const std::uint64_t launches =
        c.max_restarts == UINT32_MAX ? UINT32_MAX : std::uint64_t{c.max_restarts} + 1;
    Duration total = saturating_mul(c.ready_timeout, launches);
    total = saturating_add(total, c.stop_grace);
    Duration b = detail::non_negative(c.restart_backoff);
    // A factor of 0 counts as 1, as in decide_restart.
    const std::uint64_t f = c.backoff_factor == 0 ? 1 : c.backoff_factor;
    for (std::uint32_t i = 0; i < c.max_restarts; ++i) {
        // A wait that no longer grows adds the same for every restart left.
        if (f == 1 || b == Duration::zero() || b == Duration::max()) {
            total = saturating_add(total, saturating_mul(b, c.max_restarts - i));
            break;
        }
        total = saturating_add(total, b);
        if (total == Duration::max()) break;
        b = saturating_mul(b, f);
    }
    return saturating_add(total, std::chrono::seconds(5));
}

namespace {

Result<Supervisor, EngineError> launch_error(std::string reason) {
    return std::unexpected(EngineError{std::move(reason), EngineErrorKind::Launch});
}

// Two lowercase hex digits per byte, high half first: 0x0f gives "0f", so 32 bytes make a
// 64-character key.
std::string hex_key(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(64);
    for (const auto b : bytes) {
        key.push_back(digits[b >> 4]);
        key.push_back(digits[b & 0xF]);
    }
    return key;
}

}  // namespace

Result<Supervisor, EngineError> Supervisor::start(SupervisorConfig config) {
    if (config.log_max_bytes == 0) return launch_error("log_max_bytes must be greater than 0");
    if (config.ready_timeout <= Duration::zero()) return launch_error("ready_timeout must be greater than 0");
    {
        std::error_code ec;
        // The error_code overload reports a missing or unreadable path as a failure instead of
        // throwing.
        const auto st = std::filesystem::status(config.binary_path, ec);
        if (ec || !std::filesystem::exists(st))
            return launch_error("llama-server binary not found at " + config.binary_path.string());
    }
    auto port = detail::reserve_loopback_port();
    if (!port) return launch_error("could not reserve a free port on 127.0.0.1: " + port.error().text());
    if (*port == 0) return launch_error("could not reserve a free port on 127.0.0.1: kernel assigned port 0");

    std::array<std::uint8_t, 32> key_bytes{};
    if (auto r = detail::fill_random(key_bytes); !r)
        return launch_error("could not draw the bearer key: " + r.error().text());
    std::string key = hex_key(key_bytes);

    auto sink = detail::LogSink::open(config.log_dir, config.log_max_bytes, config.log_keep);
    if (!sink) return launch_error("could not open the llama-server log: " + sink.error().text);
    auto log = std::make_shared<detail::SharedLog>(std::move(*sink));

    Supervisor sup;
    sup.api_key_ = key;
    sup.log_path_ = config.log_dir / detail::log_file_name;
    sup.port_ = *port;
    // The thread gets its own shared_ptr copies of the slot, stop flag and escaped flag, so they
    // outlive this Supervisor if it is moved or destroyed.
    sup.shared_ = std::make_shared<detail::SupervisorShared>();
    auto& shared = *sup.shared_;

    const Duration budget = start_budget(config);
    try {
        shared.thread_handle.emplace(detail::supervisor_main, std::move(config), std::move(key), *port,
                                     shared.status_slot, shared.stop_flag, log, shared.escaped);
    } catch (const std::system_error& e) {
        // Thread creation failed: nothing runs yet, so the shared state is dropped without a join.
        sup.shared_.reset();
        return std::unexpected(EngineError{
            "could not start the supervisor thread: " + OsError{"pthread_create", e.code().value()}.text(),
            EngineErrorKind::Fault});
    }
    log.reset();  // the thread and the pumps hold the log from here on

    const auto deadline = detail::deadline_after(Clock::now(), budget);
    const auto seen = shared.status_slot->wait_until(deadline);
    using State = detail::SupervisorStatus::State;
    if (seen.state == State::Ready) return sup;

    // Failed or timed out: the stop flag makes supervise return, and the join waits until it has,
    // before the error goes back.
    shared.stop_flag->store(true);
    shared.thread_handle->join();
    shared.thread_handle.reset();
    sup.shared_.reset();
    if (seen.state == State::Failed) return std::unexpected(seen.error);
    return launch_error("timed out waiting for llama-server to become ready");
}

Supervisor::Supervisor(Supervisor&& o) noexcept = default;

// Shuts down the server this object already owns before taking over the other's; a shutdown error
// is dropped.
Supervisor& Supervisor::operator=(Supervisor&& o) noexcept {
    if (this != &o) {
        (void)shutdown();
        api_key_ = std::move(o.api_key_);
        log_path_ = std::move(o.log_path_);
        shared_ = std::move(o.shared_);
        port_ = o.port_;
    }
    return *this;
}

Supervisor::~Supervisor() { (void)shutdown(); }

std::optional<EngineError> Supervisor::failure() const {
    // Nothing is reported once a stop was requested, so a shutdown in progress is not read as a
    // failure.
    if (!shared_ || shared_->stop_flag->load()) return std::nullopt;
    const auto status = shared_->status_slot->get();
    if (status.state == detail::SupervisorStatus::State::Failed) return status.error;
    return std::nullopt;
}

Result<void, EngineError> Supervisor::shutdown() {
    if (!shared_) return {};
    shared_->stop_flag->store(true);
    // Taking the handle out makes a second call return at the next line without joining again.
    auto thread = std::exchange(shared_->thread_handle, std::nullopt);
    if (!thread) return {};
    if (thread->joinable()) thread->join();
    // escaped is set only when something got past both guards of supervisor_main.
    if (shared_->escaped->load())
        return std::unexpected(
            EngineError{"llama-server supervisor panicked during shutdown", EngineErrorKind::Fault});
    return {};
}

}  // namespace ossilan::engine
