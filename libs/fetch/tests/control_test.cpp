/*
 * Tests TransferControl: the transitions between running, paused and cancelled, and that copies
 * share one state. They also check that wait_while_paused returns at once unless paused and runs
 * its before-wait callback only when a wait really begins. A waiter must wake for either a resume
 * or a cancel, and a resume racing the wait must never be lost.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ossilan/fetch/download.h"

namespace ossilan::fetch {
namespace {

using namespace std::chrono_literals;

TEST(TransferControl, StateTable) {
    TransferControl c;
    EXPECT_EQ(c.state(), TransferState::Running);
    // Resuming a running control and pausing twice are both harmless repeats.
    c.resume();
    EXPECT_EQ(c.state(), TransferState::Running);
    c.pause();
    c.pause();
    EXPECT_TRUE(c.is_paused());
    c.resume();
    EXPECT_EQ(c.state(), TransferState::Running);

    TransferControl copy = c;  // shares the state
    copy.pause();
    EXPECT_TRUE(c.is_paused());
    c.cancel();
    // After cancel, every operation through any copy leaves the control cancelled and not paused:
    // cancel is final.
    for (auto op : {&TransferControl::pause, &TransferControl::resume, &TransferControl::cancel}) {
        (copy.*op)();
        EXPECT_TRUE(c.is_cancelled());
        EXPECT_FALSE(c.is_paused());
    }
}

TEST(TransferControl, WaitAnswersAtOnceWhenNotPaused) {
    TransferControl running;
    EXPECT_TRUE(running.wait_while_paused());
    TransferControl cancelled;
    cancelled.cancel();
    auto r = cancelled.wait_while_paused();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DownloadErrorKind::Cancelled);
}

// The job tells the page of a pause just before it waits; only a wait that
// begins calls it, once, and without the control's lock held.
TEST(TransferControl, BeforeWaitingIsCalledOnceWhenAWaitBegins) {
    int calls = 0;
    auto count = [&] { ++calls; };
    TransferControl running;
    EXPECT_TRUE(running.wait_while_paused(count));
    TransferControl cancelled;
    cancelled.cancel();
    EXPECT_FALSE(cancelled.wait_while_paused(count));
    EXPECT_EQ(calls, 0);

    TransferControl paused;
    paused.pause();
    EXPECT_TRUE(paused.wait_while_paused([&] {
        ++calls;
        EXPECT_TRUE(paused.is_paused());  // would deadlock under the lock
        paused.resume();
    }));
    EXPECT_EQ(calls, 1);
}

TEST(TransferControl, PausedWaiterWakesForResumeOrCancel) {
    for (bool cancel : {false, true}) {
        TransferControl c;
        c.pause();
        // The lambda captures a copy of c, which shares state with it, so c's resume or cancel
        // reaches the waiter.
        auto waiter = std::async(std::launch::async, [c] { return c.wait_while_paused(); });
        // Still pending after 50 ms shows that the waiter is blocked rather than returning at
        // once.
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
        if (cancel)
            c.cancel();
        else
            c.resume();
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        auto r = waiter.get();
        EXPECT_EQ(r.has_value(), !cancel);
    }
}

// Repeated 500 times so the resume sometimes lands before the wait starts and sometimes during it;
// the wait must return true either way.
TEST(TransferControl, ResumeRacingTheWaitIsNeverLost) {
    for (int i = 0; i < 500; ++i) {
        TransferControl c;
        c.pause();
        std::thread resumer([c]() mutable { c.resume(); });
        EXPECT_TRUE(c.wait_while_paused());
        resumer.join();
    }
}

}  // namespace
}  // namespace ossilan::fetch
