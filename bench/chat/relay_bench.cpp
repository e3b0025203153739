// What the relay adds per token.
//
// A loopback server sends one scripted event stream (one content line per
// chunk, each carrying the time it was sent) to two readers in turn:
//   - direct: a blocking socket that reads the raw bytes and finds each
//     content line as it arrives (the least any reader can do);
//   - relay: `relay` on the runtime, each token through the token channel to
//     a page link that notes when the record arrived.
// Latency per token = arrival − sending; the relay's added cost is its
// latency minus the direct reader's at the same percentile. Paced runs (1,000
// and 10,000 tokens/s) measure latency; an unpaced run measures throughput
// and the processor time per token (this process, server included, so the
// difference is the relay's own). Goals: added p99 under 1 ms, at least
// 10,000 tokens/s through the relay. Latency percentiles depend on how busy
// the machine is: run it on a quiet one.
//
//   build/bench/chat/chat_relay_bench [--tokens N] [--runs N]
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "chat/relay.h"

namespace chat = ossilan::desktop::chat;
namespace webapp = ossilan::webapp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string chunk(const std::string& data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    return out.str();
}

// Serves one connection at a time: `tokens` content lines, `pace` apart.
class Server {
public:
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Server() { ::close(fd_); }

    // Accepts one connection and streams to it (on a thread of its own).
    std::thread serve_one(int tokens, std::chrono::microseconds pace) {
        return std::thread([this, tokens, pace] {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[8192];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            send(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
            auto next = Clock::now();
            for (int i = 0; i < tokens; ++i) {
                if (pace.count()) {
                    next += pace;
                    while (Clock::now() < next) {
                    }
                }
                send(c, chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::to_string(now_ns()) +
                              "\"}}],\"object\":\"chat.completion.chunk\"}\n\n"));
            }
            send(c, chunk("data: [DONE]\n\n") + "0\r\n\r\n");
            ::shutdown(c, SHUT_WR);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        });
    }
    std::uint16_t port = 0;

private:
    static void send(int c, const std::string& s) {
        std::size_t sent = 0;
        while (sent < s.size()) {
            ssize_t n = ::send(c, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    int fd_ = -1;
};

// The send time carried by a content line or record: the digits after `key`.
std::int64_t stamp_after(std::string_view text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string_view::npos) return -1;
    return std::strtoll(text.data() + at + key.size(), nullptr, 10);
}

struct Run {
    std::vector<double> latency_us;
    double seconds = 0;
    double cpu_seconds = 0;
};

double cpu_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Run direct(Server& server, int tokens, std::chrono::microseconds pace) {
    Run run;
    auto serving = server.serve_one(tokens, pace);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    auto began = Clock::now();
    double cpu = cpu_now();
    std::string pending;
    char buf[16384];
    bool done = false;
    while (!done) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            std::string_view line(pending.data() + start, end - start);
            start = end + 1;
            if (line.starts_with("data: [DONE]")) done = true;
            auto sent = stamp_after(line, "\"content\":\"");
            if (sent > 0) run.latency_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
        }
        pending.erase(0, start);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    ::close(fd);
    serving.join();
    run.cpu_seconds = cpu_now() - cpu;
    return run;
}

class TimingLink final : public webapp::PageLink {
public:
    bool alive(std::uint64_t) const override { return true; }
    void post(std::uint64_t, std::uint64_t, std::string json) override {
        auto sent = stamp_after(json, "\"text\":\"");
        if (sent > 0) latency_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
    }
    std::vector<double> latency_us;  // written by the relay's strand only
};

Run through_relay(Server& server, int tokens, std::chrono::microseconds pace) {
    Run run;
    auto serving = server.serve_one(tokens, pace);
    auto link = std::make_shared<TimingLink>();
    auto strand = boost::asio::make_strand(webapp::Runtime::global().executor());
    auto [handle, signal] = chat::make_reply_pair(strand);
    std::promise<bool> finished;
    auto began = Clock::now();
    double cpu = cpu_now();
    boost::asio::co_spawn(strand,
                          chat::relay(chat::PreparedRequest{server.port, std::string(64, 'a')},
                                      {{chat::Role::user, "Hello"}}, webapp::Channel({link, 1}, 1), signal),
                          [&finished](std::exception_ptr e, ossilan::Result<void, ossilan::desktop::ErrorName> r) {
                              finished.set_value(!e && r.has_value());
                          });
    bool ok = finished.get_future().get();
    run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    serving.join();
    run.cpu_seconds = cpu_now() - cpu;
    if (!ok) std::fprintf(stderr, "the relay did not end normally\n");
    run.latency_us = std::move(link->latency_us);
    return run;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int tokens = 20000;
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--tokens") == 0) tokens = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    }
    Server server;
    std::printf("%d tokens per run, %d runs each\n", tokens, runs);
    for (auto pace : {1000us, 100us}) {
        std::vector<double> d, r;
        int paced_tokens = pace == 1000us ? std::max(1, tokens / 20) : std::max(1, tokens / 4);
        for (int i = 0; i < runs; ++i) {
            auto a = direct(server, paced_tokens, pace);
            auto b = through_relay(server, paced_tokens, pace);
            d.insert(d.end(), a.latency_us.begin(), a.latency_us.end());
            r.insert(r.end(), b.latency_us.begin(), b.latency_us.end());
        }
        double added99 = percentile(r, 0.99) - percentile(d, 0.99);
        std::printf("%5.0f tokens/s: latency p50 direct %.1f us, relay %.1f us (added %.1f us); p99 direct %.1f us, "
                    "relay %.1f us (added %.1f us; goal < 1000 us: %s)\n",
                    1e6 / static_cast<double>(pace.count()), percentile(d, 0.5), percentile(r, 0.5),
                    percentile(r, 0.5) - percentile(d, 0.5), percentile(d, 0.99), percentile(r, 0.99), added99,
                    added99 < 1000 ? "met" : "MISSED");
    }
    double best_direct = 0, best_relay = 0;
    std::vector<double> cpu_direct, cpu_relay;
    for (int i = 0; i < runs; ++i) {
        auto a = direct(server, tokens, 0us);
        auto b = through_relay(server, tokens, 0us);
        best_direct = std::max(best_direct, a.latency_us.size() / a.seconds);
        best_relay = std::max(best_relay, b.latency_us.size() / b.seconds);
        cpu_direct.push_back(a.cpu_seconds * 1e6 / static_cast<double>(tokens));
        cpu_relay.push_back(b.cpu_seconds * 1e6 / static_cast<double>(tokens));
    }
    double cd = percentile(cpu_direct, 0.5), cr = percentile(cpu_relay, 0.5);
    std::printf("unpaced: direct %.0f tokens/s, relay %.0f tokens/s (relay/direct %.2f; goal >= 10000: %s)\n",
                best_direct, best_relay, best_relay / best_direct, best_relay >= 10000 ? "met" : "MISSED");
    std::printf("processor time per token: direct %.2f us, relay %.2f us (added %.2f us, relay/direct %.2f)\n", cd, cr,
                cr - cd, cr / cd);
}
