// The real Supervisor driving the fake server program through its command
// line: readiness, failures, restarts, stops and process clean-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <sstream>
#include <regex>

#include "ossilan/engine/supervisor.h"
#include "probe.h"
#include "readiness.h"
#include "test_support.h"

namespace ossilan::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::count_of;
using testing::eventually;
using testing::launched_pids;
using testing::launched_ports;
using testing::process_alive;
using testing::read_file;
using testing::TempDir;

// Each test gets its own temp dir holding the pid file, request record and log directory, so cases
// that start several supervisors read back only their own servers.
class SupervisorTest : public ::testing::Test {
protected:
    // Builds a config for the fake server. It takes server_args() plus fake-only flags that make
    // the server record its pid and port and each request it receives, then appends any
    // case-specific flags. Timings are short, and max_restarts is 0, so a crash fails start at
    // once unless a test raises the limit.
    SupervisorConfig config(std::vector<std::string> fake_args = {}) {
        SupervisorConfig c;
        c.binary_path = FAKE_SERVER_PATH;
        c.extra_args = server_args();
        c.extra_args.push_back("--fake-pidfile");
        c.extra_args.push_back(pidfile().string());
        c.extra_args.push_back("--fake-record");
        c.extra_args.push_back(record_path().string());
        c.extra_args.insert(c.extra_args.end(), fake_args.begin(), fake_args.end());
        c.log_dir = tmp.path() / "logs";
        c.model_path = tmp.path() / "model.gguf";
        c.ready_timeout = 10s;
        c.probe_interval = 20ms;
        c.restart_backoff = 50ms;
        c.backoff_factor = 2;
        c.stop_grace = 2s;
        c.log_max_bytes = 1 << 20;
        c.log_keep = 3;
        c.max_restarts = 0;
        return c;
    }
    std::filesystem::path pidfile() const { return tmp.path() / "pids"; }
    // What the fake server received, a line per request (see --fake-record).
    std::filesystem::path record_path() const { return tmp.path() / "requests"; }
    // One line per request as the fake server saw it, in arrival order.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(record_path()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::filesystem::path log_path() const { return tmp.path() / "logs" / "llama-server.log"; }
    std::string log() const { return read_file(log_path()); }
    // Polls each listed pid for up to 3 s rather than expecting it gone at once, since a stopped
    // process may linger briefly after the call returns.
    void expect_no_server_left() {
        for (int pid : launched_pids(pidfile()))
            EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 3s)) << "pid " << pid;
    }

    TempDir tmp;
};

// 64 lowercase hex digits, the form each per-launch key is expected to take.
bool is_key(const std::string& k) { return std::regex_match(k, std::regex("[0-9a-f]{64}")); }

// Two supervisors side by side must each get a fresh key and a distinct port. The key is then
// checked on the live server: a chat call with its own key gets 200, and one with the other
// supervisor's key gets 401.
TEST_F(SupervisorTest, AReadyServerGivesAHandleWithItsOwnKeyAndPort) {
    auto a = Supervisor::start(config());
    ASSERT_TRUE(a) << a.error().reason;
    auto b = Supervisor::start(config());
    ASSERT_TRUE(b) << b.error().reason;
    EXPECT_TRUE(is_key(a->api_key()));
    EXPECT_TRUE(is_key(b->api_key()));
    EXPECT_NE(a->api_key(), b->api_key());
    EXPECT_NE(a->port(), 0);
    EXPECT_NE(a->port(), b->port());
    EXPECT_EQ(a->log_path(), log_path());
    EXPECT_FALSE(a->failure());

    // The server holds the key: a call with it is answered, one without refused.
    const auto body = detail::probe_endpoints[0].body;
    auto with = detail::probe_request("127.0.0.1", a->port(), "/v1/chat/completions", a->api_key(), body, 2s);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200);
    auto wrong = detail::probe_request("127.0.0.1", a->port(), "/v1/chat/completions", b->api_key(), body, 2s);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);

    // One launch per supervisor in start order, so pids[0] belongs to a.
    const auto pids = launched_pids(pidfile());
    ASSERT_EQ(pids.size(), 2u);
    const auto text = log();
    EXPECT_NE(text.find("supervisor: spawn pid=" + std::to_string(pids[0]) + " port=" + std::to_string(a->port()) +
                        "\n"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "supervisor: ready\n"), 2u);
    // The server's own output reaches the same file as the supervisor lines, but may arrive later,
    // hence the polling.
    EXPECT_TRUE(eventually([&] { return log().find("fake-server: loading model") != std::string::npos; }));
    EXPECT_NE(log().find("fake-server: starting on port"), std::string::npos);

    // Moving the handle keeps the server; destroying it stops the server.
    std::optional<Supervisor> moved(std::move(*a));
    EXPECT_TRUE(process_alive(pids[0]));
    moved.reset();
    EXPECT_FALSE(process_alive(pids[0]));
    EXPECT_TRUE(process_alive(pids[1]));
}

// The start errors follow a fixed order. log_max_bytes is checked before ready_timeout, and
// ready_timeout before the binary's existence. A folder as binary fails at spawn, and a blocked
// log directory fails at open. Every failure here is of the Launch kind.
TEST_F(SupervisorTest, SettingFailuresComeFirstAndInOrder) {
    struct Case {
        const char* name;
        std::function<void(SupervisorConfig&)> change;
        std::string reason;
    };
    const auto missing = tmp.path() / "nope" / "llama-server";
    std::filesystem::create_directories(tmp.path() / "folder");
    testing::write_file(tmp.path() / "plainfile", "x");
    const Case cases[] = {
        {"both", [](auto& c) { c.log_max_bytes = 0; c.ready_timeout = 0s; }, "log_max_bytes must be greater than 0"},
        {"ready_and_missing", [&](auto& c) { c.ready_timeout = 0s; c.binary_path = missing; },
         "ready_timeout must be greater than 0"},
        {"missing", [&](auto& c) { c.binary_path = missing; }, "llama-server binary not found at " + missing.string()},
        {"folder", [&](auto& c) { c.binary_path = tmp.path() / "folder"; },
         "failed to spawn llama-server: Permission denied (os error 13)"},
        {"log_dir_blocked", [&](auto& c) { c.log_dir = tmp.path() / "plainfile" / "logs"; },
         "could not open the llama-server log: Not a directory (os error 20)"},
    };
    // Each case starts from a fresh valid config and changes only its own fields.
    for (const auto& c : cases) {
        auto cfg = config();
        c.change(cfg);
        auto r = Supervisor::start(cfg);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().reason, c.reason) << c.name;
        EXPECT_EQ(r.error().failure_kind, EngineErrorKind::Launch) << c.name;
    }
}

// Each case is a server that is not ready at first, answers the chat call only with 404, or
// refuses the keyless call with 403. start must keep probing and succeed for all of them.
TEST_F(SupervisorTest, ServersThatAreStillLoadingAreProbedAgain) {
    const std::vector<std::vector<std::string>> cases = {
        {"--fake-ready-after", "0.4"},                            // refuses connections
        {"--fake-ready-after", "0.4", "--fake-loading", "503"},   // answers 503
        {"--fake-chat404"},                                       // only /completion
        {"--fake-chat404", "--fake-ready-after", "0.3", "--fake-loading", "503"},
        {"--fake-unauth-status", "403"},                          // refuses with 403
        {"--fake-chat404", "--fake-unauth-status", "403"},
    };
    for (const auto& args : cases) {
        auto s = Supervisor::start(config(args));
        ASSERT_TRUE(s) << args[0] << ": " << s.error().reason;
        EXPECT_FALSE(s->failure());
    }
    // One launch per case, so no case needed a restart to become ready.
    EXPECT_EQ(launched_pids(pidfile()).size(), cases.size());
    expect_no_server_left();
}

// Each case must fail start with a Launch error after exactly one launch and leave no server
// behind. Key-rejection texts carry no log path, while an accepted keyless call and a timeout do.
// "{port}" is replaced by the port the fake server recorded.
TEST_F(SupervisorTest, ReadinessFailuresStopTheServer) {
    struct Case {
        std::vector<std::string> args;
        Duration ready_timeout;
        std::string reason_head;  // followed by the log path when `with_log` is set
        bool with_log;
        std::size_t min_held = 0;  // connections --fake-hang left unanswered
    };
    const std::string lp = log_path().string();
    const Case cases[] = {
        {{"--fake-reject-key"}, 10s, "llama-server rejected the per-launch bearer token", false},
        {{"--fake-reject-key", "--fake-reject-status", "403"}, 3s, "llama-server rejected the per-launch bearer token", false},
        {{"--fake-reject-key", "--fake-reject-status", "403", "--fake-chat404"}, 3s,
         "llama-server rejected the per-launch bearer token", false},
        {{"--fake-unauth-status", "200"}, 10s, "llama-server accepted a request without the bearer token (HTTP 200). log: ", true},
        {{"--fake-unauth-status", "404"}, 10s, "llama-server accepted a request without the bearer token (HTTP 404). log: ", true},
        {{"--fake-no-marker"}, 500ms, "llama-server did not answer an inference call on 127.0.0.1:{port} within 0.5s. log: ", true},
        // Each request waits at most 1 s, so a hanging server is asked again
        // before the deadline.
        {{"--fake-hang"}, 2500ms, "llama-server did not answer an inference call on 127.0.0.1:{port} within 2.5s. log: ", true, 2},
    };
    for (const auto& c : cases) {
        // Files from the previous case are removed, so the one-launch check and the held count see
        // only this case.
        std::filesystem::remove(pidfile());
        std::filesystem::remove(record_path());
        auto cfg = config(c.args);
        cfg.ready_timeout = c.ready_timeout;
        auto r = Supervisor::start(cfg);
        ASSERT_FALSE(r) << c.args[0];
        const auto ports = launched_ports(pidfile());
        ASSERT_EQ(ports.size(), 1u);
        std::string expected = std::regex_replace(c.reason_head, std::regex("\\{port\\}"), std::to_string(ports[0]));
        if (c.with_log) expected += lp;
        EXPECT_EQ(r.error().reason, expected);
        EXPECT_EQ(r.error().failure_kind, EngineErrorKind::Launch);
        // The hanging case must have been asked at least twice, showing that each probe request
        // times out well before the ready timeout ends.
        if (c.min_held > 0) {
            EXPECT_GE(count_of(read_file(record_path()), "held\n"), c.min_held);
        }
        expect_no_server_left();
    }
}

// The probe requests as the server receives them: the inference call with the
// key, then the same call without it, on the path that answered.
TEST_F(SupervisorTest, TheReadinessRequestsAsSent) {
    const std::string chat = "/v1/chat/completions";
    const std::string chat_body = R"({"model":"local","messages":[{"role":"user","content":"ping"}],"max_tokens":1})";
    const std::string completion = "/completion";
    const std::string completion_body = R"({"prompt":"ping","n_predict":1,"max_tokens":1})";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> requests;
    };
    // By default the keyed chat call succeeds and the keyless check goes to the same path. When
    // chat answers 404, the probe falls back to /completion with its own body and runs the keyless
    // check there.
    const Case cases[] = {
        {{}, {chat + " key " + chat_body, chat + " nokey " + chat_body}},
        {{"--fake-chat404"},
         {chat + " key " + chat_body, completion + " key " + completion_body,
          completion + " nokey " + completion_body}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(record_path());
        auto s = Supervisor::start(config(c.args));
        ASSERT_TRUE(s) << s.error().reason;
        EXPECT_EQ(recorded(), c.requests);
    }
}

// The fake exits at once with code 1. With no restarts allowed, start fails, and the log has the
// give-up line but no exited/restart line.
TEST_F(SupervisorTest, ACrashWithoutRestartsGivesUpAtOnce) {
    auto r = Supervisor::start(config({"--fake-exit-after", "0", "--fake-exit-code", "1"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason,
              "llama-server crashed and was restarted 0 times (last exit status: exit code: 1). log: " +
                  log_path().string());
    const auto text = log();
    EXPECT_NE(text.find("supervisor: giving up after the restart limit\n"), std::string::npos);
    EXPECT_EQ(text.find("supervisor: exited status="), std::string::npos);
}

// Two restarts wait 50 ms and then 100 ms (the backoff doubles). That makes three spawns in total,
// all on the port of the first launch.
TEST_F(SupervisorTest, CrashesAreRestartedOnTheSamePortWithGrowingWaits) {
    auto cfg = config({"--fake-exit-after", "0", "--fake-exit-code", "3"});
    cfg.max_restarts = 2;
    auto r = Supervisor::start(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason,
              "llama-server crashed and was restarted 2 times (last exit status: exit code: 3). log: " +
                  log_path().string());
    const auto text = log();
    const auto first = text.find("supervisor: exited status=exit code: 3; restart 1 of 2 in 50ms\n");
    const auto second = text.find("supervisor: exited status=exit code: 3; restart 2 of 2 in 100ms\n");
    const auto give_up = text.find("supervisor: giving up after the restart limit\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(give_up, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_LT(second, give_up);
    const auto ports = launched_ports(pidfile());
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_EQ(ports[1], ports[2]);
    EXPECT_EQ(count_of(text, "supervisor: spawn pid="), 3u);
}

// The server becomes ready and then exits after 0.4 s, each time. The restart count is not reset
// by a ready period, so the crash after the third ready exceeds max_restarts 2 and the failure is
// published on the handle. After shutdown, failure() reports nothing, because a stop was
// requested.
TEST_F(SupervisorTest, AReadyServerThatKeepsCrashingFailsAtTheLimitWithoutResettingTheCount) {
    auto cfg = config({"--fake-exit-after", "0.4", "--fake-exit-code", "6"});
    cfg.max_restarts = 2;
    auto s = Supervisor::start(cfg);
    ASSERT_TRUE(s) << s.error().reason;
    ASSERT_TRUE(eventually([&] { return s->failure().has_value(); }));
    const auto failure = *s->failure();
    EXPECT_EQ(failure.reason, "llama-server crashed and was restarted 2 times (last exit status: exit code: 6). log: " +
                                  log_path().string());
    EXPECT_EQ(failure.failure_kind, EngineErrorKind::Launch);
    EXPECT_EQ(count_of(log(), "supervisor: ready\n"), 3u);
    EXPECT_EQ(launched_pids(pidfile()).size(), 3u);
    EXPECT_TRUE(s->shutdown());
    EXPECT_FALSE(s->failure());  // a stop was requested
    expect_no_server_left();
}

// The first launch passes its key check and exits after 0.5 s. The restarted server rejects the
// key, which turns the published state from ready to failed with the key-rejection reason. Only
// two launches happen.
TEST_F(SupervisorTest, ARestartedServerFailingItsCheckTurnsReadyIntoFailed) {
    auto cfg = config({"--fake-exit-after", "0.5", "--fake-reject-key-later"});
    cfg.max_restarts = 2;
    auto s = Supervisor::start(cfg);
    ASSERT_TRUE(s) << s.error().reason;
    EXPECT_FALSE(s->failure());
    ASSERT_TRUE(eventually([&] { return s->failure().has_value(); }));
    EXPECT_EQ(s->failure()->reason, "llama-server rejected the per-launch bearer token");
    EXPECT_EQ(launched_pids(pidfile()).size(), 2u);
    expect_no_server_left();
}

// The binary is a private copy, so it can be deleted after the first launch. The restart's spawn
// then fails with the missing-file error, that error is published, and only one launch is
// recorded.
TEST_F(SupervisorTest, ALaunchFailureOnARestartIsPublished) {
    const auto binary = tmp.path() / "llama-server";
    std::filesystem::copy_file(FAKE_SERVER_PATH, binary);
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    auto cfg = config({"--fake-exit-after", "0.5"});
    cfg.binary_path = binary;
    cfg.max_restarts = 2;
    auto s = Supervisor::start(cfg);
    ASSERT_TRUE(s) << s.error().reason;
    std::filesystem::remove(binary);
    ASSERT_TRUE(eventually([&] { return s->failure().has_value(); }));
    EXPECT_EQ(*s->failure(), (EngineError{"failed to spawn llama-server: No such file or directory (os error 2)",
                                          EngineErrorKind::Launch}));
    EXPECT_EQ(launched_pids(pidfile()).size(), 1u);
}

// Each attempt starts a server that exits after 0.3 s, with a 30 s restart wait. Once the restart
// line is logged, shutdown is timed; the fastest attempt must stay under one slice plus slack.
TEST_F(SupervisorTest, AStopDuringARestartWaitEndsAtOnce) {
    // One sleep slice plus scheduling slack; a loaded machine gets a few tries.
    const auto fastest = testing::fastest_of(8, 20ms + 250ms, [&] {
        // Old pid and log files are removed, so each attempt's checks see only its own run.
        std::filesystem::remove(pidfile());
        std::filesystem::remove(log_path());
        auto cfg = config({"--fake-exit-after", "0.3"});
        cfg.max_restarts = 1;
        cfg.restart_backoff = 30s;
        auto s = Supervisor::start(cfg);
        EXPECT_TRUE(s) << s.error().reason;
        // A failed start returns a duration above the bound, so the attempt counts as slow.
        if (!s) return Duration(30s);
        EXPECT_TRUE(eventually([&] { return log().find("restart 1 of 1 in 30s\n") != std::string::npos; }));
        const auto t0 = Clock::now();
        EXPECT_TRUE(s->shutdown());
        const Duration took = Clock::now() - t0;
        EXPECT_TRUE(s->shutdown());  // a second call succeeds at once
        // The stop came during the wait, so no second server was spawned.
        EXPECT_EQ(launched_pids(pidfile()).size(), 1u);
        EXPECT_FALSE(s->failure());
        return took;
    });
    EXPECT_LT(fastest, 20ms + 250ms);
}

// The default fake exits on SIGTERM, so shutdown returns well before the 10 s grace runs out.
TEST_F(SupervisorTest, AServerThatHonoursTheSignalStopsWithinTheGrace) {
    auto cfg = config();
    cfg.stop_grace = 10s;
    auto s = Supervisor::start(cfg);
    ASSERT_TRUE(s) << s.error().reason;
    const int pid = launched_pids(pidfile()).at(0);
    const auto t0 = Clock::now();
    EXPECT_TRUE(s->shutdown());
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_FALSE(process_alive(pid));
}

// The fake ignores SIGTERM, so shutdown waits out the full 500 ms grace and then kills the whole
// group, grandchild included.
TEST_F(SupervisorTest, AServerIgnoringTheSignalIsKilledWithItsWholeGroup) {
    const auto grandchild_file = tmp.path() / "grandchild";
    auto cfg = config({"--fake-ignore-term", "--fake-grandchild", grandchild_file.string()});
    cfg.stop_grace = 500ms;
    auto s = Supervisor::start(cfg);
    ASSERT_TRUE(s) << s.error().reason;
    const int pid = launched_pids(pidfile()).at(0);
    const int grandchild = std::stoi(read_file(grandchild_file));
    ASSERT_TRUE(process_alive(grandchild));
    const auto t0 = Clock::now();
    EXPECT_TRUE(s->shutdown());
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(eventually([&] { return testing::live_group_members(pid).empty(); }));
    EXPECT_FALSE(process_alive(grandchild));
}

// The grandchild moves to another process group while keeping the server's output open. The stop
// must still end within 10 s instead of waiting for that output to close.
TEST_F(SupervisorTest, AStopEndsWhenAProcessThatLeftTheGroupHoldsTheOutput) {
    const auto grandchild_file = tmp.path() / "grandchild";
    auto cfg = config({"--fake-grandchild", grandchild_file.string(), "--fake-grandchild-leaves"});
    cfg.stop_grace = 200ms;
    auto s = Supervisor::start(cfg);
    ASSERT_TRUE(s) << s.error().reason;
    const int pid = launched_pids(pidfile()).at(0);
    const int grandchild = std::stoi(read_file(grandchild_file));
    ASSERT_NE(::getpgid(grandchild), pid);
    // shutdown runs on another thread, so the test can bound it with wait_for and still kill the
    // grandchild if the stop hangs.
    auto stopped = std::async(std::launch::async, [&] { return s->shutdown(); });
    const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
    // The grandchild outlives the server by design; it goes here, which also
    // frees a stop that waited for it.
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(process_alive(pid));
    EXPECT_NE(log().find("fake-server: loading model"), std::string::npos);
}

// The first start, without the variable, fails with the fake's exit code 3. Passing the variable
// through extra_env lets the second start succeed.
TEST_F(SupervisorTest, ExtraEnvironmentReachesTheServer) {
    auto cfg = config({"--fake-require-env", "OSSILAN_FAKE_MODE=on"});
    auto without = Supervisor::start(cfg);
    ASSERT_FALSE(without);
    EXPECT_NE(without.error().reason.find("(last exit status: exit code: 3)"), std::string::npos);
    cfg.extra_env = {{"OSSILAN_FAKE_MODE", "on"}};
    auto with = Supervisor::start(cfg);
    EXPECT_TRUE(with) << with.error().reason;
}

// A forked child owns the supervisor and reports over a pipe whether start succeeded. After the
// child is killed with SIGKILL, no destructor of its runs, yet the server must still be gone
// within 5 s.
TEST_F(SupervisorTest, NoServerOutlivesAKilledProgram) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const auto cfg = config();
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    // The child writes its result and then pauses forever, so it holds the supervisor until it is
    // killed.
    if (owner == 0) {
        ::close(ready[0]);
        auto s = Supervisor::start(cfg);
        const char ok = s ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // Blocks until the child's start has returned, so the pidfile already lists the server's pid.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y');
    const int server = launched_pids(pidfile()).at(0);
    EXPECT_TRUE(process_alive(server));
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return !process_alive(server); }, 5s));
}

}  // namespace
}  // namespace ossilan::engine
