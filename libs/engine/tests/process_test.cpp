// The server child process: spawn errors, exit polling, the polite stop with
// its grace, and termination of the whole process group.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <thread>

#include "durations.h"
#include "process.h"
#include "test_support.h"

namespace ossilan::engine {
namespace {

using namespace std::chrono_literals;
using detail::Clock;
using detail::Command;
using detail::ExitStatus;
using detail::RunningChild;
using testing::eventually;
using testing::TempDir;

Command shell(const std::string& script) { return {"/bin/sh", {"-c", script}, {}}; }

Command fake(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", "0"});
    return {FAKE_SERVER_PATH, std::move(args), {}};
}

std::string drain(UniqueFd fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

ExitStatus wait_exit(RunningChild& child) {
    for (;;) {
        auto r = child.try_wait();
        if (!r) return ExitStatus::code(9999);
        if (*r) return **r;
        std::this_thread::sleep_for(5ms);
    }
}

TEST(Spawn, AFailedExecComesBackAsItsErrno) {
    TempDir tmp;
    struct Case { std::filesystem::path program; const char* text; };
    const Case cases[] = {{tmp.path() / "missing", "No such file or directory (os error 2)"},
                          {tmp.path(), "Permission denied (os error 13)"}};
    for (const auto& c : cases) {
        auto r = detail::spawn_in_job({c.program, {}, {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
    }
}

TEST(Spawn, InputIsNullOutputsArePipedEnvironmentIsAdded) {
    auto spawned = detail::spawn_in_job(
        {"/bin/sh", {"-c", "cat; echo \"out $OSSILAN_TEST_VAR\"; echo err >&2; exit 4"},
         {{"OSSILAN_TEST_VAR", "set"}}});
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    EXPECT_EQ(drain(child.take_stdout()), "out set\n");  // cat saw end of input at once
    EXPECT_EQ(drain(child.take_stderr()), "err\n");
    EXPECT_EQ(wait_exit(child), ExitStatus::code(4));
}

TEST(Spawn, AVariableSetTwiceHoldsItsLaterValueOnce) {
    auto spawned = detail::spawn_in_job(
        {"/usr/bin/printenv", {"OSSILAN_TEST_VAR"}, {{"OSSILAN_TEST_VAR", "first"}, {"OSSILAN_TEST_VAR", "second"}}});
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    EXPECT_EQ(drain(child.take_stdout()), "second\n");
    EXPECT_EQ(wait_exit(child), ExitStatus::code(0));
}

// Where each descriptor of a started process leads, from /proc.
std::vector<std::string> open_files(int pid) {
    std::vector<std::string> targets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
    return targets;
}

TEST(Spawn, NoOtherDescriptorOfTheProgramReachesTheChild) {
    // Inheritable descriptors of a file only this test opens, a low one and a
    // high one. Judged by what they lead to, not by number: the child's own
    // loader may briefly hold a low number while it maps its libraries.
    TempDir dir;
    const auto marker = (dir.path() / "inherited-marker").string();
    UniqueFd low(::open(marker.c_str(), O_RDONLY | O_CREAT, 0600));
    ASSERT_TRUE(low);
    UniqueFd high(::dup2(low.get(), 200));
    ASSERT_EQ(high.get(), 200);
    auto spawned = detail::spawn_in_job({"/bin/sleep", {"5"}, {}});
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    // The exec has happened once the spawn returns: a leaked descriptor would
    // be there now and for the child's whole life.
    for (int look = 0; look < 5; ++look) {
        const auto files = open_files(child.pid());
        EXPECT_EQ(std::count(files.begin(), files.end(), marker), 0) << "look " << look;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(Spawn, TheChildLeadsItsOwnProcessGroup) {
    auto spawned = detail::spawn_in_job(shell("sleep 5"));
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
}

TEST(RunningChild, TryWaitReportsTheExitOnceThenStopIsHarmless) {
    auto spawned = detail::spawn_in_job(shell("exit 5"));
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    EXPECT_EQ(wait_exit(child), ExitStatus::code(5));
    EXPECT_TRUE(child.reaped());
    // Its pid, the id of the group that the stop still kills, stays taken
    // (by the zombie) until that kill, so no other process can get it first.
    EXPECT_EQ(testing::process_state(child.pid()), 'Z');
    auto again = child.graceful_stop(1s);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, detail::IoKind::InvalidInput);
    EXPECT_EQ(again.error().text, "child already reaped");
    EXPECT_EQ(testing::process_state(child.pid()), 0);
    child.stop(1s);
}

TEST(RunningChild, AServerEndingOnTheSignalGivesItsOwnCodeWithoutTheWholeGrace) {
    auto spawned = detail::spawn_in_job(fake({"--fake-term-exit", "7"}));
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    // Its first line comes after it has made SIGTERM its exit.
    UniqueFd out = child.take_stdout();
    std::string first;
    char c;
    while (first.find('\n') == std::string::npos && ::read(out.get(), &c, 1) == 1) first += c;
    ASSERT_NE(first.find("fake-server: starting"), std::string::npos);
    const auto t0 = Clock::now();
    auto r = child.graceful_stop(10s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, ExitStatus::code(7));
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_FALSE(testing::process_alive(child.pid()));
}

class IgnoredSignal : public ::testing::TestWithParam<Duration> {};

TEST_P(IgnoredSignal, TheGroupIsKilledAfterTheGraceGrandchildIncluded) {
    TempDir tmp;
    const auto grandchild_file = tmp.path() / "grandchild";
    auto spawned = detail::spawn_in_job(
        fake({"--fake-ignore-term", "--fake-grandchild", grandchild_file.string()}));
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    // The file is written after SIGTERM is set to be ignored.
    ASSERT_TRUE(eventually([&] { return !testing::read_file(grandchild_file).empty(); }));
    const int grandchild = std::stoi(testing::read_file(grandchild_file));
    EXPECT_TRUE(testing::process_alive(grandchild));

    const auto t0 = Clock::now();
    auto r = child.graceful_stop(GetParam());
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, ExitStatus::signal(9));
    EXPECT_GE(took, GetParam());
    EXPECT_LT(took, GetParam() + 3s);
    EXPECT_TRUE(eventually([&] { return testing::live_group_members(child.pid()).empty(); }));
    EXPECT_FALSE(testing::process_alive(grandchild));
}

INSTANTIATE_TEST_SUITE_P(Graces, IgnoredSignal, ::testing::Values(Duration(0), Duration(300ms)));

TEST(RunningChild, TheBreakSignalGoesToTheWholeGroup) {
    TempDir tmp;
    const auto grandchild_file = tmp.path() / "grandchild";
    const auto term_file = tmp.path() / "term";
    auto spawned = detail::spawn_in_job(fake({"--fake-ignore-term", "--fake-grandchild", grandchild_file.string(),
                                              "--fake-grandchild-on-term", term_file.string()}));
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    ASSERT_TRUE(eventually([&] { return !testing::read_file(grandchild_file).empty(); }));
    // The server ignores the signal, so its grandchild has the whole grace to
    // note it before the group is killed.
    auto r = child.graceful_stop(500ms);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, ExitStatus::signal(9));
    EXPECT_EQ(testing::read_file(term_file), "term\n");
}

TEST(RunningChild, DroppingItStopsARunningProcessAndItsGroup) {
    TempDir tmp;
    const auto grandchild_file = tmp.path() / "grandchild";
    int pid = 0;
    {
        auto spawned = detail::spawn_in_job(
            fake({"--fake-ignore-term", "--fake-grandchild", grandchild_file.string()}));
        ASSERT_TRUE(spawned);
        RunningChild child(std::move(*spawned));
        pid = child.pid();
        ASSERT_TRUE(eventually([&] { return !testing::read_file(grandchild_file).empty(); }));
    }
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_TRUE(eventually([&] { return testing::live_group_members(pid).empty(); }));
}

TEST(RunningChild, AFinishedServersLeftoversEndWithTheStop) {
    TempDir tmp;
    const auto grandchild_file = tmp.path() / "grandchild";
    auto spawned = detail::spawn_in_job(
        fake({"--fake-exit-after", "0.2", "--fake-exit-code", "2", "--fake-grandchild", grandchild_file.string()}));
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    EXPECT_EQ(wait_exit(child), ExitStatus::code(2));
    const int grandchild = std::stoi(testing::read_file(grandchild_file));
    EXPECT_TRUE(testing::process_alive(grandchild));  // still in the group
    child.stop(1s);
    EXPECT_TRUE(eventually([&] { return !testing::process_alive(grandchild); }));
}

TEST(RunningChild, WaitForExitPollsWithoutReaping) {
    auto spawned = detail::spawn_in_job(shell("exit 3"));
    ASSERT_TRUE(spawned);
    RunningChild child(std::move(*spawned));
    auto seen = child.wait_for_exit(5s);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->has_value());
    EXPECT_EQ(**seen, ExitStatus::code(3));
    EXPECT_FALSE(child.reaped());
    EXPECT_EQ(wait_exit(child), ExitStatus::code(3));  // still there to reap
}

}  // namespace
}  // namespace ossilan::engine
