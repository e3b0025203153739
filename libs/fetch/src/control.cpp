/*
 * Keeps a download's run, pause and cancel state behind one mutex and condition variable, so
 * another thread can steer a transfer that polls it. Pause and resume only move between Running
 * and Paused, while a cancel replaces any state; every call wakes all waiters. The transfer thread
 * blocks in wait_while_paused until the state leaves Paused, and a cancel found there becomes a
 * Cancelled error.
 */
#include "ossilan/fetch/download.h"

namespace ossilan::fetch {

TransferControl::TransferControl() : shared_(std::make_shared<Shared>()) {}

void TransferControl::set(TransferState from_required, TransferState to, bool any) {
    {
        std::lock_guard lock(shared_->lock);
        if (any || shared_->state == from_required) shared_->state = to;
    }
    // Woken even without a change; a waiter simply looks again.
    shared_->changed.notify_all();
}

void TransferControl::pause() { set(TransferState::Running, TransferState::Paused, false); }
void TransferControl::resume() { set(TransferState::Paused, TransferState::Running, false); }
// With any set, a cancel also overrides Paused, so a transfer blocked in wait_while_paused wakes
// and ends.
void TransferControl::cancel() { set(TransferState::Running, TransferState::CancelRequested, true); }

TransferState TransferControl::state() const {
    std::lock_guard lock(shared_->lock);
    return shared_->state;
}

bool TransferControl::is_cancelled() const { return state() == TransferState::CancelRequested; }
bool TransferControl::is_paused() const { return state() == TransferState::Paused; }

Result<void, DownloadError> TransferControl::wait_while_paused(const std::function<void()>& before_waiting) const {
    std::unique_lock lock(shared_->lock);
    if (before_waiting && shared_->state == TransferState::Paused) {
        // Unlocked, so it may look at the control; a change meanwhile is seen
        // by the wait below.
        lock.unlock();
        before_waiting();
        lock.lock();
    }
    shared_->changed.wait(lock, [&] { return shared_->state != TransferState::Paused; });
    if (shared_->state == TransferState::CancelRequested) return std::unexpected(download_error::Cancelled{});
    return {};
}

}  // namespace ossilan::fetch
