// Abort handle of a running task: a shared flag plus the task's waker.
//
// Boost 1.74 has no per-operation cancellation, so a task that waits on I/O
// registers a waker that ends the wait (closes its socket, cancels its timer);
// `abort()` raises the flag and runs the waker on the task's executor. The
// task checks `aborted()` after every wait.
//
//     auto handle = std::make_shared<AbortHandle>();
//     handle->set_waker(socket.get_executor(), [&socket] { socket.close(); });
//     ... co_await read ...; if (handle->aborted()) co_return stopped;
//     // elsewhere, any thread:
//     handle->abort();
#pragma once

#include <utility>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace ossilan::webapp {

class AbortHandle {
public:
    // Raises the flag and wakes the task once. Any thread; later calls do nothing.
    void abort() {
        if (aborted_.exchange(true)) return;
        std::lock_guard lock(lock_);
        wake_locked();
    }

    bool aborted() const { return aborted_.load(); }

    // Replaces the waker; runs it at once (on `ex`) if the handle was already
    // aborted, so an abort between two waits is never lost.
    void set_waker(boost::asio::any_io_executor ex, std::function<void()> waker) {
        std::lock_guard lock(lock_);
        ex_ = std::move(ex);
        waker_ = std::move(waker);
        if (aborted_.load()) wake_locked();
    }

    void clear_waker() {
        std::lock_guard lock(lock_);
        waker_ = nullptr;
    }

private:
    void wake_locked() {
        if (!waker_ || !ex_) return;
        boost::asio::post(*ex_, std::exchange(waker_, nullptr));
    }

    std::atomic<bool> aborted_{false};
    std::mutex lock_;
    std::optional<boost::asio::any_io_executor> ex_;
    std::function<void()> waker_;
};

}  // namespace ossilan::webapp
