// Support for the chat tests: a loopback HTTP server that answers one scripted
// response per connection (bytes sent in scripted pieces, with gates that wait
// for the page to have received records), a page link that records what the
// page receives, and a way to run a coroutine on the runtime and wait for it.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12 with Boost 1.74)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include <ossilan/testing/processes.h>
#include <ossilan/webapp/ipc.h>
#include <ossilan/webapp/runtime.h>

namespace ossilan::desktop::chat::testing {

using namespace std::chrono_literals;

// Records every record posted to the page; `alive` is false once the test
// says the page went away.
class RecordingLink final : public webapp::PageLink {
public:
    std::atomic<bool> gone{false};
    // Runs on the sender's thread for each record, before it is recorded.
    std::function<void(const std::string&)> on_post;

    bool alive(std::uint64_t) const override { return !gone.load(); }
    void post(std::uint64_t, std::uint64_t, std::string json) override {
        if (on_post) on_post(json);
        std::lock_guard l(lock_);
        records_.push_back(std::move(json));
        changed_.notify_all();
    }
    std::vector<std::string> records() {
        std::lock_guard l(lock_);
        return records_;
    }
    std::size_t count() {
        std::lock_guard l(lock_);
        return records_.size();
    }
    // Waits up to `limit` for at least `n` records.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock l(lock_);
        return changed_.wait_for(l, limit, [&] { return records_.size() >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> records_;
};

// One step of a scripted response.
struct Step {
    std::string bytes;             // sent as they are (after the gate)
    std::size_t gate_records = 0;  // before sending: wait until the page holds this many records
    std::chrono::milliseconds delay{0};  // before sending, after the gate
};

// A response: its head, then the steps; `hang` keeps the connection open
// without sending anything more until the peer closes it.
struct Script {
    std::vector<Step> steps;
    bool hang = false;
};

// "HTTP/1.1 <status> X" with a chunked event-stream head.
inline std::string stream_head(int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Status\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
}
inline std::string chunk(std::string_view data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    return out.str();
}
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

// A data line carrying one content piece.
inline std::string content_line(std::string_view text) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(text) + "\"}}]}\n\n";
}

class ScriptedServer {
public:
    ScriptedServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    // The script of the next connections (the same for each).
    void script(Script s, RecordingLink* link = nullptr) {
        std::lock_guard l(lock_);
        script_ = std::move(s);
        link_ = link;
    }
    // The last request received: head and body.
    std::string last_request() {
        std::lock_guard l(lock_);
        return request_;
    }
    int gate_timeouts() const { return gate_timeouts_.load(); }
    // Whether the last connection was closed by the client.
    bool peer_closed() const { return peer_closed_.load(); }
    bool wait_peer_closed(std::chrono::milliseconds limit = 5s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!peer_closed_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return peer_closed_;
    }
    bool wait_request(std::chrono::milliseconds limit = 5s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (requests_.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return requests_.load() > 0;
    }

private:
    void serve() {
        for (;;) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                if (stopping_) return;
                continue;
            }
            if (stopping_) return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            answer(fd);
            ::close(fd);
        }
    }

    // Reads the request head and its Content-Length body.
    std::string read_request(int fd) {
        std::string data;
        char buf[4096];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return data;
            data.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
        while (data.size() < head_end + 4 + length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        return data;
    }

    void answer(int fd) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peer_closed_ = false;
        std::string request = read_request(fd);
        Script s;
        RecordingLink* link;
        {
            std::lock_guard l(lock_);
            request_ = request;
            s = script_;
            link = link_;
        }
        ++requests_;
        for (const auto& step : s.steps) {
            if (step.gate_records && link && !link->wait_for(step.gate_records)) ++gate_timeouts_;
            std::this_thread::sleep_for(step.delay);
            std::size_t sent = 0;
            while (sent < step.bytes.size()) {
                ssize_t n = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(2ms);  // lets the pieces arrive apart
        }
        if (s.hang) {
            // Held open until the client goes away (or the server stops).
            char c;
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                int r = ::poll(&p, 1, 50);
                if (stopping_) break;
                if (r > 0 && ::recv(fd, &c, 1, 0) <= 0) break;
            }
        } else {
            ::shutdown(fd, SHUT_WR);
            char c;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) > 0) (void)::recv(fd, &c, 1, 0);
        }
        peer_closed_ = true;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> gate_timeouts_{0};
    std::atomic<int> requests_{0};
    std::atomic<bool> peer_closed_{false};
    std::mutex lock_;
    Script script_;
    RecordingLink* link_ = nullptr;
    std::string request_;
    std::thread thread_;
};

// Runs `task` on `executor` and waits for its value (up to `limit`).
template <typename T>
std::optional<T> run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task,
                        std::chrono::milliseconds limit = 20s) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(executor, std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) promise->set_exception(e);
        else promise->set_value(std::move(value));
    });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Whether a connection to `port` on this machine is still established on
// the client's side (read from the kernel's socket table).
inline bool client_connection_open(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (remote.size() >= 4 && remote.substr(remote.size() - 4) == wanted && state == "01") return true;
    }
    return false;
}

using ossilan::testing::live_children;

}  // namespace ossilan::desktop::chat::testing
