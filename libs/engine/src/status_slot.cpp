/*
 * Holds one supervisor status under a mutex; publish and mark_ready change it and wake every
 * thread blocked in wait_until.
 */
#include "status_slot.h"

namespace ossilan::engine::detail {

void StatusSlot::publish(SupervisorStatus status) {
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(status);
    }
    // Notified after the lock is released, so woken waiters need not block on the mutex.
    status_changed_.notify_all();
}

void StatusSlot::mark_ready() {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (value_.state == SupervisorStatus::State::Pending) {
            value_ = SupervisorStatus::ready();
            changed = true;
        }
    }
    if (changed) status_changed_.notify_all();
}

SupervisorStatus StatusSlot::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

SupervisorStatus StatusSlot::wait_until(Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // Looping covers spurious wake-ups; the deadline is checked before each wait, so a deadline
    // already passed returns Pending at once.
    while (value_.state == SupervisorStatus::State::Pending) {
        if (deadline == Clock::time_point::max()) {
            status_changed_.wait(lock);
            continue;
        }
        if (Clock::now() >= deadline) break;
        status_changed_.wait_until(lock, deadline);
    }
    return value_;
}

}  // namespace ossilan::engine::detail
