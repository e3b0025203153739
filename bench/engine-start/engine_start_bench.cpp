// How much time the supervisor adds to a server start.
//
// Reference: launch llama-server with the program's command line and poll the
// one-token inference request (with the key) every 5 ms until it is answered.
// Measured: `Supervisor::start` with the program's settings until it returns
// (readiness, the unauthenticated refusal, the status hand-off). Both run
// alternately in the same process against the same tiny model; the goal is
// that the supervisor adds under 0.25 s.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "ossilan/engine/supervisor.h"

// Passed to posix_spawn so the bare server inherits this process's environment unchanged.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's vector in run order. An even count
// averages the two middle values, for example {1.0, 1.2, 1.4, 1.6} gives 1.3. main never passes an
// empty vector, because runs is at least 1 and any failed run exits first.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Binds a loopback socket to port 0, which the zero-filled address leaves in sin_port, and reads
// back the port the kernel chose. The socket is closed before returning, so the port is only
// likely to be free when the server binds it, not reserved.
std::optional<std::uint16_t> free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Launch to first answered inference request of a server started by hand.
std::optional<double> bare_start(const fs::path& server, const fs::path& model) {
    auto port = free_port();
    if (!port) return std::nullopt;
    std::mt19937_64 rng{std::random_device{}()};
    // The key is two random 64-bit numbers written in decimal and joined. The probe sends this
    // key, so only this run's server can answer it with 200.
    std::string key = std::to_string(rng()) + std::to_string(rng());
    std::vector<std::string> args = {server.string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(*port), "--api-key", key, "--model",
                                     model.string()};
    // Appends the program's own extra server arguments, so the bare server runs with the same
    // settings the supervisor would use.
    for (auto& a : ossilan::engine::server_args()) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error go to /dev/null, so the server's logging stays out of the
    // benchmark's report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The clock starts before posix_spawn, so process creation counts toward the bare time, as it
    // does inside Supervisor::start.
    auto began = Clock::now();
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;

    std::optional<double> elapsed;
    // Polls for at most 60 s. On timeout, elapsed stays empty and the server is still killed
    // below.
    while (Clock::now() - began < 60s) {
        auto r = ossilan::e2e::post_json(*port, "/v1/chat/completions", ossilan::e2e::probe_body,
                                         key, 1s);
        // Readiness means status 200 and a body that has_inference_marker accepts. No answer
        // within 1 s, or any other answer, means another poll.
        if (r && r->status == 200 && ossilan::e2e::has_inference_marker(r->body)) {
            elapsed = seconds(Clock::now() - began);
            break;
        }
        int status = 0;
        // A server that exited on its own makes the run fail. WNOHANG keeps this check from
        // blocking the polling loop.
        if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return elapsed;
}

// Only Supervisor::start is timed. shutdown runs after the measurement, and its result is ignored.
std::optional<double> supervised_start(const fs::path& server, const fs::path& model,
                                       const fs::path& logs) {
    auto config = ossilan::engine::program_supervisor_config(server, model);
    config.log_dir = logs;
    auto began = Clock::now();
    auto sup = ossilan::engine::Supervisor::start(std::move(config));
    auto elapsed = seconds(Clock::now() - began);
    if (!sup) {
        std::fprintf(stderr, "Supervisor::start failed: %s\n", sup.error().reason.c_str());
        return std::nullopt;
    }
    (void)sup->shutdown();
    return elapsed;
}

// An existing model file is used as is. Otherwise the first line of the source file is passed to
// the generator script, which runs through the shell with each argument in single quotes.
bool make_model(const fs::path& model) {
    if (fs::exists(model)) return true;
    std::ifstream in(OSSILAN_BENCH_SOURCE_FILE);
    std::string source;
    if (!std::getline(in, source)) {
        std::fprintf(stderr, "no %s: run scripts/build.d/10-engine.sh first\n", OSSILAN_BENCH_SOURCE_FILE);
        return false;
    }
    std::string cmd = "/usr/bin/python3 '" OSSILAN_BENCH_GENERATOR "' --source '" + source +
                      "' --output '" + model.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    fs::path server = OSSILAN_BENCH_SERVER;
    fs::path model = OSSILAN_BENCH_MODEL;
    // Options come in pairs. A final option without a value is skipped by the bound i + 1 < argc,
    // so "--runs" alone leaves 7 runs.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        // atoi gives 0 for a non-number, and max raises that to 1.
        if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (opt == "--model") model = argv[i + 1];
        else if (opt == "--server") server = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--model FILE] [--server FILE]\n", argv[0]);
            return 2;
        }
    }
    if (!make_model(model)) return 1;

    std::string logs_pattern = (fs::temp_directory_path() / "ossilan-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so logs_pattern names the created
    // folder afterwards.
    if (::mkdtemp(logs_pattern.data()) == nullptr) return 1;
    fs::path logs = logs_pattern;

    std::vector<double> bare, supervised;
    // Bare and supervised starts alternate within each run, so changes in machine load affect both
    // series alike.
    for (int i = 0; i < runs; ++i) {
        auto b = bare_start(server, model);
        auto s = supervised_start(server, model, logs);
        // One failed run aborts the whole benchmark, and the log folder is removed first.
        if (!b || !s) {
            std::fprintf(stderr, "run %d failed\n", i + 1);
            fs::remove_all(logs);
            return 1;
        }
        std::printf("run %d: bare %.3f s, supervised %.3f s\n", i + 1, *b, *s);
        bare.push_back(*b);
        supervised.push_back(*s);
    }
    fs::remove_all(logs);

    // With a bare median of 1.20 s and a supervised median of 1.38 s, this prints a ratio of 1.15
    // and 180 ms added, which is "met".
    double b = median(bare), s = median(supervised);
    std::printf("median over %d runs: bare server %.3f s, Supervisor::start %.3f s\n", runs, b, s);
    std::printf("ratio %.2f; the supervisor adds %.0f ms (goal: under 250 ms) -> %s\n", s / b,
                (s - b) * 1000, s - b < 0.25 ? "met" : "NOT met");
    return 0;
}
