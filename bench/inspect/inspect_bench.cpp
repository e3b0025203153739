// "inspect" through the dispatcher, with the build's engine folder and the
// real hardware probe, against `sha256sum` of the same engine files. Every
// component is hashed at every call, so hashing dominates; goal: at most
// 1.0x the time of sha256sum. Each figure is the best of the rounds, with the
// files in the page cache.
#include <utility>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "dispatch.h"
#include "setup/engine_files.h"
#include "wiring.h"

namespace desktop = ossilan::desktop;
namespace webapp = ossilan::webapp;

namespace {

// A page that always reports itself alive and discards every post, so whatever inspect sends to
// the page goes nowhere.
class NoPage final : public webapp::PageLink {
public:
    bool alive(std::uint64_t) const override { return true; }
    void post(std::uint64_t, std::uint64_t, std::string) override {}
};

// One "inspect" call from dispatch to answer, in seconds; nothing on failure.
std::optional<double> time_inspect(const desktop::Commands& commands, std::shared_ptr<webapp::AppHandle> app) {
    // The responder may be called on another thread than dispatch. The answer is handed over under
    // the mutex, and the condition variable wakes the waiting thread.
    std::mutex lock;
    std::condition_variable done;
    std::optional<webapp::Answer> answer;
    // The call targets page 1 through NoPage and names a progress channel built from
    // channel_prefix. app gives the command the application handle set up in main.
    webapp::Invoke call{"inspect", nlohmann::json{{"progress", std::string(webapp::channel_prefix) + "1"}},
                        webapp::PageRef{std::make_shared<NoPage>(), 1},
                        webapp::Responder([&](webapp::Answer a) {
                            std::lock_guard l(lock);
                            answer = std::move(a);
                            done.notify_all();
                        }),
                        app};
    auto start = std::chrono::steady_clock::now();
    // The time runs from dispatch until the answer is stored. The wait predicate also covers an
    // answer given before waiting starts, for example inline inside dispatch.
    commands.dispatch(call);
    std::unique_lock l(lock);
    done.wait(l, [&] { return answer.has_value(); });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed answer discards its time and prints the answer's JSON.
    if (!answer->ok) {
        std::fprintf(stderr, "inspect answered %s\n", answer->json.c_str());
        return std::nullopt;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // Default 10 rounds. A non-numeric count becomes 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const bench::fs::path program = bench::fs::path(OSSILAN_BENCH_BIN_DIR) / "ossilan";
    // check_engine must accept the build's engine folder. Its component list gives the files
    // sha256sum hashes.
    auto checked = desktop::check_engine(program);
    if (!checked) {
        std::fprintf(stderr, "no intact engine folder beside %s\n", program.c_str());
        return 1;
    }
    std::vector<std::string> sha256sum = {"sha256sum"};
    std::uintmax_t bytes = 0;
    // All components go to one sha256sum call. Each file is warmed so both contenders read from
    // the page cache. bytes only feeds the size line.
    for (const auto& name : checked->components) {
        auto file = checked->executable.parent_path() / name;
        sha256sum.push_back(file.string());
        bytes += bench::fs::file_size(file);
        bench::warm(file);
    }
    std::printf("engine: %zu files, %.1f MiB\n", checked->components.size(), static_cast<double>(bytes) / (1 << 20));

    bench::ScratchDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    webapp::StateRegistry states;
    webapp::ApplicationConfig config;
    config.identifier = "app.ossilan.desktop";
    auto app = std::make_shared<webapp::AppHandle>(states, config);
    desktop::CommandDeps deps = desktop::product_deps();
    // The product's dependencies, with program set to the same path check_engine was given.
    deps.program = program;
    desktop::Commands commands;
    desktop::register_commands(commands, deps);

    double inspect = 1e30, reference = 1e30;
    // Each round times one inspect and one sha256sum run, and the best of each is kept.
    for (int i = 0; i < rounds; ++i) {
        auto t = time_inspect(commands, app);
        if (!t) return 1;
        inspect = std::min(inspect, *t);
        auto s = bench::run_child(sha256sum);
        if (s.status != 0) {
            std::fprintf(stderr, "sha256sum failed\n");
            return 1;
        }
        reference = std::min(reference, s.seconds);
    }
    std::printf("inspect:   %.2f ms\nsha256sum: %.2f ms\n", inspect * 1e3, reference * 1e3);
    // Below 1.0 means inspect beats sha256sum. For example, 40 ms over 50 ms gives 0.800.
    std::printf("ratio inspect / sha256sum: %.3f (goal <= 1.0)\n", inspect / reference);
    return 0;
}
