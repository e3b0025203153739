// The stop handle of the reply in flight, made as a pair: `ReplyHandle` is the
// end kept in the session's reply slot, through which a stop raises the abort
// flag and wakes the turn; `TurnSignal` is the turn's own end, with which it
// tests the flag and leaves its waker before each wait.
//
//     auto [handle, signal] = make_reply_pair(strand);
//     // the turn, before each wait:
//     if (!signal.arm([s = weak] { if (auto p = s.lock()) p->cancel(); })) return stopped;
//     co_await ...;
//     if (signal.aborted()) return stopped;
//     // elsewhere, any thread:
//     handle.abort();
//
// The flag is raised before the waker fires, and the turn tests it again right
// after storing a waker, so a stop racing a store is never lost.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include <ossilan/webapp/abort.h>

namespace ossilan::desktop::chat {

class ReplyHandle {
public:
    explicit ReplyHandle(std::shared_ptr<webapp::AbortHandle> state) : state_(std::move(state)) {}
    // Raises the flag (never lowered), then wakes the turn. Any thread.
    void abort() const { state_->abort(); }
    bool aborted() const { return state_->aborted(); }

private:
    std::shared_ptr<webapp::AbortHandle> state_;
};

class TurnSignal {
public:
    TurnSignal(std::shared_ptr<webapp::AbortHandle> state, boost::asio::any_io_executor executor)
        : state_(std::move(state)), executor_(std::move(executor)) {}

    bool aborted() const { return state_->aborted(); }

    // Leaves `waker` (run on the turn's executor when a stop comes), then
    // tests the flag once more: false when the turn must end instead of waiting.
    [[nodiscard]] bool arm(std::function<void()> waker) const {
        state_->set_waker(executor_, std::move(waker));
        return !state_->aborted();
    }
    void disarm() const { state_->clear_waker(); }

    const boost::asio::any_io_executor& executor() const { return executor_; }

private:
    std::shared_ptr<webapp::AbortHandle> state_;
    boost::asio::any_io_executor executor_;
};

// A fresh pair sharing one flag and one waker cell; the turn's wakers run on
// `executor` (the turn's strand).
inline std::pair<ReplyHandle, TurnSignal> make_reply_pair(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<webapp::AbortHandle>();
    return {ReplyHandle(state), TurnSignal(state, std::move(executor))};
}

}  // namespace ossilan::desktop::chat
