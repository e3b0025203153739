// Pure policy of the supervisor: duration texts, saturating budgets, exit
// texts, the restart decision and the status slot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "durations.h"
#include "log_sink.h"
#include "process.h"
#include "readiness.h"
#include "status_slot.h"
#include "supervisor_loop.h"
#include "test_support.h"

namespace ossilan::engine {
namespace {

using namespace std::chrono_literals;
using detail::Clock;

// Each case pairs a duration with the text the restart log line should show. Whole values print
// without decimals (2s, 200ms). Fractions keep every significant digit with trailing zeros
// dropped, so 1'000'500ns reads 1.0005ms and 3'000'000'001ns reads 3.000000001s. The unit is the
// largest that keeps the value at 1 or more: 999ns stays ns and 1500ns becomes 1.5µs. A negative
// duration prints as 0ns.
TEST(DurationText, FormsOfTheRestartLine) {
    struct Case { Duration d; const char* text; };
    const Case cases[] = {
        {200ms, "200ms"}, {1500ms, "1.5s"}, {2s, "2s"}, {0ns, "0ns"}, {999ns, "999ns"},
        {1us, "1\u00b5s"}, {1500ns, "1.5\u00b5s"}, {1'000'500ns, "1.0005ms"}, {400ms, "400ms"},
        {3'000'000'001ns, "3.000000001s"}, {-5s, "0ns"},
    };
    // The case's text is streamed as the failure message, so a mismatch names the row that broke.
    for (const auto& c : cases) EXPECT_EQ(detail::duration_text(c.d), c.text) << c.text;
}

// seconds_text gives exactly one decimal in every case here, the form used in the ready-timeout
// failure text such as "within 2.5s": 60s gives 60.0 and zero gives 0.0.
TEST(SecondsText, OneDecimalOfTheReadyTimeout) {
    struct Case { Duration d; const char* text; };
    const Case cases[] = {{60s, "60.0"}, {2500ms, "2.5"}, {500ms, "0.5"}, {100ms, "0.1"}, {0ns, "0.0"}};
    for (const auto& c : cases) EXPECT_EQ(detail::seconds_text(c.d), c.text) << c.text;
}

// For the production config, the expected budget is 187.6 seconds. The same config also pins the
// fixed server flags, a 1 MiB log cap with three kept files, and an absolute log directory.
TEST(StartBudget, ProgramValuesGive187Point6Seconds) {
    const auto cfg = program_supervisor_config("/x/llama-server", std::nullopt);
    EXPECT_EQ(start_budget(cfg), 187'600ms);
    EXPECT_EQ(cfg.extra_args, (std::vector<std::string>{"--offline", "--no-jinja", "--chat-template", "chatml",
                                                        "--no-webui", "--no-mmproj", "--log-disable", "-c",
                                                        "16384", "-np", "1"}));
    EXPECT_EQ(cfg.log_max_bytes, 1'048'576u);
    EXPECT_EQ(cfg.log_keep, 3u);
    EXPECT_TRUE(cfg.log_dir.is_absolute());
}

// With max_restarts at 0 the backoff never enters the sum. The 7 s ready timeout plus 1 s grace
// gives 8 s, so the expected 13 s leaves a fixed 5 s margin.
TEST(StartBudget, NoRestartsIsReadyPlusGracePlusMargin) {
    SupervisorConfig cfg;
    cfg.ready_timeout = 7s;
    cfg.stop_grace = 1s;
    cfg.restart_backoff = 100s;  // never waited for
    cfg.max_restarts = 0;
    EXPECT_EQ(start_budget(cfg), 13s);
}

// UINT32_MAX restarts would overflow a plain multiply-and-add, so start_budget must clamp at
// Duration::max() instead of wrapping.
TEST(StartBudget, SaturatesInsteadOfWrapping) {
    SupervisorConfig cfg;
    cfg.ready_timeout = 1s;
    cfg.max_restarts = UINT32_MAX;
    cfg.restart_backoff = 1ms;
    // Factor 0 is treated like 1, so every wait stays 1 ms. The total is then about 4.29e9 × (1 s
    // + 1 ms), roughly 136 years: over a century but still below the maximum.
    cfg.backoff_factor = 0;  // counts as 1
    // 4,294,967,295 × 1 s plus as many 1 ms waits fits; growth does not wrap.
    EXPECT_GT(start_budget(cfg), Duration(std::chrono::hours(24 * 365 * 100)));
    // Doubling each wait overflows long before 2^32 restarts, so the result pins to
    // Duration::max().
    cfg.backoff_factor = 2;
    EXPECT_EQ(start_budget(cfg), Duration::max());
    // A single ready timeout already at the maximum must saturate too once one restart is added on
    // top.
    cfg.ready_timeout = Duration::max();
    cfg.max_restarts = 1;
    EXPECT_EQ(start_budget(cfg), Duration::max());
}

// When the offset is Duration::max(), deadline_after clamps to the latest time point instead of
// overflowing it; a finite offset is a plain addition.
TEST(Deadline, ClampedToTheLatestTimePoint) {
    EXPECT_EQ(detail::deadline_after(Clock::now(), Duration::max()), Clock::time_point::max());
    const auto now = Clock::now();
    EXPECT_EQ(detail::deadline_after(now, 1s), now + 1s);
    // With the later point as the first argument, the result is zero rather than a negative
    // duration.
    EXPECT_EQ(detail::time_left(now + 1s, now), Duration::zero());
}

// Codes up to 0x7fffffff print in decimal and codes with the top bit set print in hex. Signals
// print their number followed by the signal's name.
TEST(ExitText, CodesAndSignals) {
    using detail::ExitStatus;
    EXPECT_EQ(detail::exit_text(ExitStatus::code(1)), "exit code: 1");
    EXPECT_EQ(detail::exit_text(ExitStatus::code(0x7fffffff)), "exit code: 2147483647");
    EXPECT_EQ(detail::exit_text(ExitStatus::code(0xc0000005)), "exit code: 0xc0000005");
    EXPECT_EQ(detail::exit_text(ExitStatus::code(0x80000000)), "exit code: 0x80000000");
    EXPECT_EQ(detail::exit_text(ExitStatus::signal(9)), "signal: 9 (SIGKILL)");
    EXPECT_EQ(detail::exit_text(ExitStatus::signal(15)), "signal: 15 (SIGTERM)");
}

// Each test starts from a fresh log in its own temp dir, with two allowed restarts, a 10 ms first
// wait, and doubling waits.
class RestartDecisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::make_shared<detail::SharedLog>(*detail::LogSink::open(dir.path(), 1 << 20, 0));
        cfg.max_restarts = 2;
        cfg.restart_backoff = 10ms;
        cfg.backoff_factor = 2;
    }
    // Reads back what decide_restart wrote through the shared log, which lands in llama-server.log
    // in the temp dir.
    std::string log_text() { return testing::read_file(dir.path() / "llama-server.log"); }

    testing::TempDir dir;
    detail::LogHandle log;
    SupervisorConfig cfg;
    // The stop flag and restart counter are fields, so every call in a test, and the stopper
    // thread in one of them, works on the same objects by reference.
    std::atomic<bool> stop{false};
    // decide_restart increments this on each Restart answer and leaves it alone when it gives up
    // or stops, as the tests below check.
    std::uint32_t count = 0;
};

// Two Restart answers move the count to 1 and then 2, logging waits of 10 ms and then 20 ms. The
// third call, with the count at the limit, gives up without incrementing, and its error quotes the
// last exit text and the log path.
TEST_F(RestartDecisionTest, WaitsGrowThenGivesUp) {
    using Kind = detail::RestartDecision::Kind;
    const auto log_path = dir.path() / "llama-server.log";
    // A Restart answer comes back only after its backoff wait, so this test spends about 30 ms
    // sleeping.
    EXPECT_EQ(detail::decide_restart(stop, cfg, count, "exit code: 1", log, log_path).kind, Kind::Restart);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(detail::decide_restart(stop, cfg, count, "exit code: 1", log, log_path).kind, Kind::Restart);
    EXPECT_EQ(count, 2u);
    auto last = detail::decide_restart(stop, cfg, count, "exit code: 0xc0000005", log, log_path);
    EXPECT_EQ(last.kind, Kind::GiveUp);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(last.error.reason, "llama-server crashed and was restarted 2 times (last exit status: exit code: "
                                 "0xc0000005). log: " + log_path.string());
    EXPECT_EQ(last.error.failure_kind, EngineErrorKind::Launch);
    EXPECT_EQ(log_text(),
              "supervisor: exited status=exit code: 1; restart 1 of 2 in 10ms\n"
              "supervisor: exited status=exit code: 1; restart 2 of 2 in 20ms\n"
              "supervisor: giving up after the restart limit\n");
}

// Factor 0 keeps every wait at the initial 10 ms, so all three lines read "in 10ms". A zero
// backoff is logged as "0ns", the same text duration_text gives.
TEST_F(RestartDecisionTest, FactorZeroKeepsTheWaitAndZeroBackoffReadsZeroNs) {
    cfg.backoff_factor = 0;
    cfg.max_restarts = 3;
    const auto p = dir.path() / "llama-server.log";
    for (int i = 0; i < 3; ++i) (void)detail::decide_restart(stop, cfg, count, "exit code: 2", log, p);
    EXPECT_EQ(testing::count_of(log_text(), "in 10ms\n"), 3u);
    cfg.restart_backoff = 0ns;
    // Resetting count to 0 makes the next call the first restart again, so its line reads "restart
    // 1 of 3".
    count = 0;
    (void)detail::decide_restart(stop, cfg, count, "exit code: 2", log, p);
    EXPECT_NE(log_text().find("restart 1 of 3 in 0ns\n"), std::string::npos);
}

// With no restarts allowed, the first crash goes straight to GiveUp. Only the give-up line is
// written, with no "exited ... restart" line before it.
TEST_F(RestartDecisionTest, NoRestartsGivesUpAtOnceWithoutAnExitedLine) {
    cfg.max_restarts = 0;
    auto d = detail::decide_restart(stop, cfg, count, "exit code: 1", log, dir.path() / "llama-server.log");
    EXPECT_EQ(d.kind, detail::RestartDecision::Kind::GiveUp);
    EXPECT_NE(d.error.reason.find("restarted 0 times (last exit status: exit code: 1). log: "), std::string::npos);
    EXPECT_EQ(log_text(), "supervisor: giving up after the restart limit\n");
}

// A raised stop flag is answered before anything else: the count does not change and nothing is
// logged.
TEST_F(RestartDecisionTest, StopFlagAnswersStop) {
    stop = true;
    auto d = detail::decide_restart(stop, cfg, count, "exit code: 1", log, dir.path() / "llama-server.log");
    EXPECT_EQ(d.kind, detail::RestartDecision::Kind::Stop);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log_text(), "");
}

// The stopper raises the flag 50 ms into a 30 s backoff. The span from that store to
// decide_restart's return must stay under one 20 ms sleep slice plus 200 ms of slack.
TEST_F(RestartDecisionTest, StopDuringTheWaitEndsItWithinASlice) {
    cfg.restart_backoff = 30s;
    // The time from the stop to the end of the wait: one slice plus
    // scheduling slack; a loaded machine gets a few tries.
    const auto fastest = testing::fastest_of(10, 20ms + 200ms, [&] {
        stop = false;
        count = 0;
        std::atomic<Clock::time_point> stopped_at{};
        std::thread stopper([&] {
            std::this_thread::sleep_for(50ms);
            // The time is taken before the flag is set, so the measured span can only overstate
            // the reaction time.
            stopped_at = Clock::now();
            stop = true;
        });
        auto d = detail::decide_restart(stop, cfg, count, "exit code: 1", log, dir.path() / "llama-server.log");
        const auto ended = Clock::now();
        stopper.join();
        EXPECT_EQ(d.kind, detail::RestartDecision::Kind::Stop);
        return Duration(ended - stopped_at.load());
    });
    EXPECT_LT(fastest, 20ms + 200ms);
}

// A zero sleep just answers the flag: false when clear, true when set. With the flag clear a 30 ms
// sleep runs out and answers false. With the flag set, a 10 s sleep must end in well under 100 ms.
TEST(SleepUnlessStopped, ZeroAnswersTheFlagAndAStopCutsTheSleep) {
    std::atomic<bool> stop{false};
    EXPECT_FALSE(detail::sleep_unless_stopped(stop, 0ns));
    EXPECT_FALSE(detail::sleep_unless_stopped(stop, 30ms));
    stop = true;
    EXPECT_TRUE(detail::sleep_unless_stopped(stop, 0ns));
    const auto t0 = Clock::now();
    EXPECT_TRUE(detail::sleep_unless_stopped(stop, 10s));
    EXPECT_LT(Clock::now() - t0, 100ms);
}

// The slot starts Pending, so a wait with a 20 ms deadline times out still Pending. A publish from
// another thread wakes a waiter that has no deadline. Failed is final, so a later mark_ready
// leaves the state unchanged.
TEST(StatusSlot, MovesOnlyForwardAndWakesWaiters) {
    detail::StatusSlot slot;
    using State = detail::SupervisorStatus::State;
    EXPECT_EQ(slot.wait_until(Clock::now() + 20ms).state, State::Pending);  // time-out
    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        slot.publish(detail::SupervisorStatus::failed({"boom", EngineErrorKind::Fault}));
    });
    const auto seen = slot.wait_until(Clock::time_point::max());
    t.join();
    EXPECT_EQ(seen.state, State::Failed);
    EXPECT_EQ(seen.error, (EngineError{"boom", EngineErrorKind::Fault}));
    slot.mark_ready();  // a failure is final
    EXPECT_EQ(slot.get().state, State::Failed);
}

}  // namespace
}  // namespace ossilan::engine
