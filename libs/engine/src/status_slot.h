// The supervisor's published status, shared by a `Supervisor` and its thread.
//
// It moves only forward: Pending → Ready or Failed, Ready → Failed. Every
// change is made under the slot's lock and wakes all waiters. The lock is held
// only to read or replace the value (and by `wait_until` while it waits); it
// is never held together with the log's lock.
#pragma once

#include <condition_variable>
#include <mutex>

#include "durations.h"
#include "ossilan/engine/supervisor.h"

namespace ossilan::engine::detail {

struct SupervisorStatus {
    enum class State { Pending, Ready, Failed };
    State state = State::Pending;
    EngineError error;  // meaningful only when Failed

    static SupervisorStatus pending() { return {}; }
    static SupervisorStatus ready() { return {State::Ready, {}}; }
    static SupervisorStatus failed(EngineError e) { return {State::Failed, std::move(e)}; }
};

class StatusSlot {
public:
    // Replaces the value and wakes all waiters.
    void publish(SupervisorStatus status);
    // Pending → Ready (waking all waiters); any other value stays.
    void mark_ready();
    SupervisorStatus get() const;
    // Waits until the value is not Pending or `deadline` has passed, and gives
    // the value seen last (Pending on time-out). A deadline at the clock's
    // latest time point waits without limit.
    SupervisorStatus wait_until(Clock::time_point deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable status_changed_;
    SupervisorStatus value_;
};

}  // namespace ossilan::engine::detail
