// What the relay adds per token.
//
// A loopback server sends one scripted event stream (one content line per
// chunk, each carrying the time it was sent) to two readers in turn:
//   - floor: the relay's own reader loop without the relay, on the same
//     runtime: the same connection, request, response parser and 16 KiB
//     reads, stamping each content line the moment its line feed is found;
//   - relay: `relay` itself, each token through the token channel to a page
//     link that stamps the record when it arrives.
// Everything the floor does, the relay does too, so the difference is the
// relay's own cost: the event-stream reading, the records and the channel,
// and its read limit and stop checks.
//
// Runs alternate (floor first, then relay first) and each pair gives one
// added value; the median is printed with the range over the pairs. A goal
// gets a verdict only when every run falls on the same side of it, and the
// added latency only when its range is also narrower than the goal (a busy
// machine gives wide ranges: run it on a quiet one).
// Paced runs (1,000 and 10,000 tokens/s) measure latency (arrival − sending).
// Unpaced runs send the whole stream at once, so that the reader is what
// limits them: they measure throughput and the processor time per token of
// the reader (this process's time less the server thread's own). Goals: added
// p99 under 1 ms, at least 10,000 tokens/s through the relay.
//
//   build/bench/chat/chat_relay_bench [--tokens N] [--runs N]
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "chat/completion_http.h"
#include "chat/relay.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace chat = ossilan::desktop::chat;
namespace webapp = ossilan::webapp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double thread_cpu_now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string chunk(const std::string& data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    return out.str();
}

std::string content_chunk() {
    return chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::to_string(now_ns()) +
                 "\"}}],\"object\":\"chat.completion.chunk\"}\n\n");
}

const std::string stream_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string stream_end = chunk("data: [DONE]\n\n") + "0\r\n\r\n";

// Serves one connection at a time: `tokens` content lines, `pace` apart, or
// all of them in one go when `pace` is zero.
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

    // Accepts one connection and streams to it on a thread of its own, which
    // leaves its processor time in `cpu_seconds` before it ends.
    // An unpaced stream is made before, so its making is not timed.
    std::thread serve_one(int tokens, std::chrono::microseconds pace, double& cpu_seconds) {
        std::string all;
        if (pace.count() == 0) {
            all = stream_head;
            for (int i = 0; i < tokens; ++i) all += content_chunk();
            all += stream_end;
        }
        return std::thread([this, tokens, pace, &cpu_seconds, all = std::move(all)] {
            const double cpu = thread_cpu_now();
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
            if (pace.count() == 0) {
                send(c, all);
            } else {
                send(c, stream_head);
                auto next = Clock::now();
                for (int i = 0; i < tokens; ++i) {
                    next += pace;
                    while (Clock::now() < next) {
                    }
                    send(c, content_chunk());
                }
                send(c, stream_end);
            }
            ::shutdown(c, SHUT_WR);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
            cpu_seconds = thread_cpu_now() - cpu;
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
    double cpu_seconds = 0;  // this process's, less the server thread's
};

const std::vector<chat::Message> conversation = {{chat::Role::user, "Hello"}};
chat::PreparedRequest prepared(std::uint16_t port) { return {port, std::string(64, 'a')}; }

// The relay's reader loop without the relay: its request, connection, parser
// and reads, and a line cut at each line feed of the new bytes.
asio::awaitable<bool> read_floor(std::uint16_t port, std::vector<double>& latency_us) {
    const auto out = chat::completion_request(prepared(port), conversation);

    beast::error_code ec;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    co_await http::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    beast::flat_buffer buffer;
    chat::StreamParser parser;
    chat::uncap_body(parser);
    co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || parser.get().result_int() != 200) co_return false;

    std::string pending;
    auto feed = [&](std::string_view piece) {
        std::size_t from = pending.size(), start = 0, end;
        pending.append(piece);
        bool done = false;
        while ((end = pending.find('\n', from)) != std::string::npos) {
            std::string_view line(pending.data() + start, end - start);
            start = from = end + 1;
            if (line.starts_with("data: [DONE]")) done = true;
            auto sent = stamp_after(line, "\"content\":\"");
            if (sent > 0) latency_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
        }
        pending.erase(0, start);
        return done;
    };
    std::array<char, 16 * 1024> piece;
    for (;;) {
        switch (chat::parse_arrived(parser, buffer, piece, [&](std::string_view data) { return !feed(data); })) {
        case chat::BodyStep::Stopped: co_return true;
        case chat::BodyStep::NeedMore: break;
        default: co_return false;
        }
        const std::size_t n = co_await socket.async_read_some(buffer.prepare(piece.size()),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        buffer.commit(n);
    }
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

enum class Reader { Floor, Relay };

Run read_once(Reader reader, Server& server, int tokens, std::chrono::microseconds pace) {
    Run run;
    double server_cpu = 0;
    auto serving = server.serve_one(tokens, pace, server_cpu);
    auto strand = asio::make_strand(webapp::Runtime::global().executor());
    std::promise<bool> finished;
    auto link = std::make_shared<TimingLink>();
    const auto began = Clock::now();
    const double cpu = process_cpu_now();
    if (reader == Reader::Floor) {
        asio::co_spawn(strand, read_floor(server.port, run.latency_us),
                       [&finished](std::exception_ptr e, bool ok) { finished.set_value(!e && ok); });
    } else {
        auto [handle, signal] = chat::make_reply_pair(strand);
        asio::co_spawn(strand,
                       chat::relay(prepared(server.port), conversation, webapp::Channel({link, 1}, 1), signal),
                       [&finished](std::exception_ptr e, ossilan::Result<void, ossilan::desktop::ErrorName> r) {
                           finished.set_value(!e && r.has_value());
                       });
    }
    const bool ok = finished.get_future().get();
    run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    serving.join();
    run.cpu_seconds = process_cpu_now() - cpu - server_cpu;
    if (!ok) std::fprintf(stderr, "the %s did not end normally\n", reader == Reader::Floor ? "floor" : "relay");
    if (reader == Reader::Relay) run.latency_us = std::move(link->latency_us);
    return run;
}

// One floor run and one relay run, in the given order.
std::pair<Run, Run> pair_of_runs(bool floor_first, Server& server, int tokens, std::chrono::microseconds pace) {
    if (floor_first) {
        Run floor = read_once(Reader::Floor, server, tokens, pace);
        return {std::move(floor), read_once(Reader::Relay, server, tokens, pace)};
    }
    Run relay = read_once(Reader::Relay, server, tokens, pace);
    return {read_once(Reader::Floor, server, tokens, pace), std::move(relay)};
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Values of several runs: their median and range.
struct Spread {
    double median, low, high;
    double width() const { return high - low; }
};

Spread spread(std::vector<double> v) { return {percentile(v, 0.5), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())}; }

std::string show(const Spread& s, const char* unit, int decimals) {
    char out[128];
    std::snprintf(out, sizeof out, "%.*f %s (%.*f to %.*f)", decimals, s.median, unit, decimals, s.low, decimals,
                  s.high);
    return out;
}

// A verdict on an added cost only where the runs agree: the range narrower
// than the goal and on one side of it, and not below the floor.
std::string added_verdict(const Spread& s, double goal) {
    char out[128];
    if (s.width() > goal) {
        std::snprintf(out, sizeof out, "no verdict: spread %.1f us wider than the goal", s.width());
        return out;
    }
    if (s.median < 0) return "no verdict: below the floor, the machine is too busy";
    if (s.high < goal) return "met";
    if (s.low >= goal) return "MISSED";
    return "no verdict: the runs fall on both sides";
}

// A verdict on a rate only where every run gives the same one.
std::string rate_verdict(const Spread& s, double goal) {
    if (s.low >= goal) return "met";
    if (s.high < goal) return "MISSED";
    return "no verdict: the runs fall on both sides";
}

}  // namespace

int main(int argc, char** argv) {
    int tokens = 20000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--tokens") == 0) tokens = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    }
    tokens = std::max(tokens, 1);
    runs = std::max(runs, 1);
    Server server;
    std::printf("%d tokens per unpaced run, %d runs of each reader, alternating; medians with ranges\n", tokens,
                runs);
    for (auto pace : {1000us, 100us}) {
        const int paced_tokens = pace == 1000us ? std::max(1, tokens / 20) : std::max(1, tokens / 4);
        std::vector<double> floor50, relay50, added50, floor99, relay99, added99;
        for (int i = 0; i < runs; ++i) {
            auto [f, r] = pair_of_runs(i % 2 == 0, server, paced_tokens, pace);
            floor50.push_back(percentile(f.latency_us, 0.5));
            relay50.push_back(percentile(r.latency_us, 0.5));
            floor99.push_back(percentile(f.latency_us, 0.99));
            relay99.push_back(percentile(r.latency_us, 0.99));
            added50.push_back(relay50.back() - floor50.back());
            added99.push_back(relay99.back() - floor99.back());
        }
        const Spread a99 = spread(added99);
        std::printf("%5.0f tokens/s, %d tokens a run:\n", 1e6 / static_cast<double>(pace.count()), paced_tokens);
        std::printf("  p50: floor %s, relay %s, added %s\n", show(spread(floor50), "us", 1).c_str(),
                    show(spread(relay50), "us", 1).c_str(), show(spread(added50), "us", 1).c_str());
        std::printf("  p99: floor %s, relay %s, added %s; goal < 1000 us: %s\n", show(spread(floor99), "us", 1).c_str(),
                    show(spread(relay99), "us", 1).c_str(), show(a99, "us", 1).c_str(),
                    added_verdict(a99, 1000).c_str());
    }
    std::vector<double> rate_floor, rate_relay, cpu_floor, cpu_relay, cpu_added;
    for (int i = 0; i < runs; ++i) {
        auto [f, r] = pair_of_runs(i % 2 == 0, server, tokens, 0us);
        rate_floor.push_back(static_cast<double>(f.latency_us.size()) / f.seconds);
        rate_relay.push_back(static_cast<double>(r.latency_us.size()) / r.seconds);
        cpu_floor.push_back(f.cpu_seconds * 1e6 / static_cast<double>(tokens));
        cpu_relay.push_back(r.cpu_seconds * 1e6 / static_cast<double>(tokens));
        cpu_added.push_back(cpu_relay.back() - cpu_floor.back());
    }
    const Spread relay_rate = spread(rate_relay);
    std::printf("unpaced: floor %s, relay %s; goal >= 10000 tokens/s through the relay: %s\n",
                show(spread(rate_floor), "tokens/s", 0).c_str(), show(relay_rate, "tokens/s", 0).c_str(),
                rate_verdict(relay_rate, 10000).c_str());
    std::printf("processor time per token: floor %s, relay %s, added %s\n", show(spread(cpu_floor), "us", 2).c_str(),
                show(spread(cpu_relay), "us", 2).c_str(), show(spread(cpu_added), "us", 2).c_str());
}
