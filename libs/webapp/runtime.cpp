#include <ossilan/webapp/runtime.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace ossilan::webapp {

std::string_view join_error_text(JoinError e) {
    switch (e) {
        case JoinError::Failed: return "the blocking job ended by an unhandled failure";
        case JoinError::Cancelled: return "the blocking job was cancelled";
    }
    return "the blocking job could not be joined";
}

struct Runtime::Threads {
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
};

namespace {
// Enough blocking workers that a long download, a hash and a server start never
// wait for each other.
constexpr unsigned blocking_threads = 16;
}  // namespace

Runtime::Runtime()
    : io_(std::make_unique<asio::io_context>()),
      blocking_(std::make_unique<asio::thread_pool>(blocking_threads)),
      threads_(new Threads{asio::make_work_guard(*io_), {}}) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) threads_->threads.emplace_back([io = io_.get()] { io->run(); });
    // The threads run until the process ends; they are never joined.
    for (auto& t : threads_->threads) t.detach();
}

Runtime& Runtime::global() {
    // Deliberately leaked: at exit the process ends under running work.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

asio::any_io_executor Runtime::executor() { return io_->get_executor(); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_->get_executor(), std::move(task), asio::detached);
}

}  // namespace ossilan::webapp
