// The asynchronous runtime: command tasks run as C++20 coroutines on a small
// pool of runtime threads (Boost.Asio); work that blocks (hashing, process
// start, downloads) goes to a separate pool of blocking worker threads and is
// awaited, so a task never blocks a runtime thread.
//
//     asio::awaitable<Outcome> body() {
//         auto job = [p] { return hash_file(p); };
//         auto digest = co_await spawn_blocking(job);
//         if (!digest) ...   // JoinError: the job threw or was dropped
//     }
//     runtime().spawn(body_wrapper());
//
// The runtime lives for the whole process and is never torn down: at exit the
// process ends under running jobs instead of waiting for them.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12 with Boost 1.74)

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ossilan/base/result.h>

namespace ossilan::webapp {

namespace asio = boost::asio;

// Why a blocking job could not be joined.
enum class JoinError {
    Failed,     // the job ended by an unhandled failure (an exception)
    Cancelled,  // the job was dropped before it finished
};

std::string_view join_error_text(JoinError e);

namespace detail {
// Wraps the job's value so that void jobs and value jobs share one path.
struct Unit {};
template <typename F>
using JobValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Unit,
                                    std::invoke_result_t<F&>>;
}  // namespace detail

class Runtime {
public:
    // The process-wide runtime, created on first use.
    static Runtime& global();

    asio::any_io_executor executor();
    asio::thread_pool& blocking_pool() { return *blocking_; }

    // Starts `task` on a runtime thread; nothing waits for it (the task
    // answers by itself). An exception escaping the task is swallowed: wrap
    // bodies so that they answer first.
    void spawn(asio::awaitable<void> task);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    Runtime();
    struct Threads;
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::thread_pool> blocking_;
    std::unique_ptr<Threads> threads_;
};

namespace detail {

// One blocking job and where its result goes. Shared by the awaiting coroutine
// and the worker; the worker answers Cancelled if the pool drops it unrun.
template <typename F, typename Out>
struct BlockingJob {
    F job;
    asio::any_io_executor unused;
};

// The initiation holds only a pointer: g++ 12 destroys some temporaries of a
// co_await expression twice, so nothing with a destructor may live in one.
template <typename F, typename Out>
struct StartBlocking {
    std::shared_ptr<BlockingJob<F, Out>>* state;

    template <typename Handler>
    void operator()(Handler handler) const {
        struct Once {
            Handler h;
            asio::any_io_executor ex;
            bool done = false;
            void finish(Out out) {
                done = true;
                asio::post(ex, [h = std::move(h), out = std::move(out)]() mutable {
                    std::move(h)(std::move(out));
                });
            }
            ~Once() {
                if (!done) finish(std::unexpected(JoinError::Cancelled));
            }
        };
        std::shared_ptr<BlockingJob<F, Out>> job = std::move(*state);
        delete state;
        auto ex = asio::get_associated_executor(handler, Runtime::global().executor());
        auto once = std::make_shared<Once>(std::move(handler), asio::any_io_executor(ex));
        asio::post(Runtime::global().blocking_pool(), [once, job]() mutable {
            Out out = std::unexpected(JoinError::Failed);
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                    job->job();
                    out = Unit{};
                } else {
                    out = job->job();
                }
            } catch (...) {
                out = std::unexpected(JoinError::Failed);
            }
            once->finish(std::move(out));
        });
    }
};

}  // namespace detail

// Runs `job` on a blocking worker thread and resumes the awaiting coroutine on
// its own executor with the job's value, or a JoinError when the job threw or
// was dropped unrun. Void jobs give `detail::Unit`. The job is copied.
//
// The job must be a named variable, not a temporary: g++ 12 destroys
// temporaries of a co_await expression twice, so a lambda written straight
// into `co_await spawn_blocking([x] {...})` would release `x` twice. Taking an
// lvalue reference turns that mistake into a compile error:
//
//     auto job = [path] { return hash_file(path); };
//     auto digest = co_await spawn_blocking(job);
template <typename F>
asio::awaitable<Result<detail::JobValue<F>, JoinError>> spawn_blocking(F& job) {
    using Out = Result<detail::JobValue<F>, JoinError>;
    auto* state = new std::shared_ptr<detail::BlockingJob<F, Out>>(
        std::make_shared<detail::BlockingJob<F, Out>>(job, asio::any_io_executor()));
    return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
        detail::StartBlocking<F, Out>{state}, asio::use_awaitable);
}

}  // namespace ossilan::webapp
