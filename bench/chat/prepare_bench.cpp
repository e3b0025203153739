// What "prepare" costs beyond the work it cannot avoid.
//
// Reference: one SHA-256 of the model file, then `Supervisor::start` of the
// bare server with the same settings until it is ready.
// Measured: the command "prepare" through the dispatcher, from the call to
// its answer (the engine check, the model check, the server start).
// Both run alternately in the same process against the same model, with no
// server running before each; the goal is a ratio of at most 1.1.
//
//   build/bench/chat/chat_prepare_bench [--runs N] [--model file.gguf]
#include <utility>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <ossilan/fetch/hash.h>
#include <ossilan/testing/temp_dir.h>

#include "chat/commands.h"

namespace fs = std::filesystem;
namespace desktop = ossilan::desktop;
namespace chat = ossilan::desktop::chat;
namespace webapp = ossilan::webapp;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class NoPage final : public webapp::PageLink {
public:
    bool alive(std::uint64_t) const override { return true; }
    void post(std::uint64_t, std::uint64_t, std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    fs::path model = OSSILAN_BENCH_MODEL;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--model") == 0) model = argv[++i];
    }
    if (!fs::exists(model)) {
        std::fprintf(stderr, "no model at %s (ctest -R e2e.tiny_model makes one)\n", model.c_str());
        return 2;
    }
    ossilan::testing::TempDir data("ossilan-prepare-bench");
    ::unsetenv("APPDATA");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // Both servers inherit this; one computing thread keeps a loaded machine
    // from drowning the comparison in spinning workers.
    ::setenv("LLAMA_ARG_THREADS", "1", 0);

    webapp::ApplicationConfig config;
    config.identifier = "bench";
    const fs::path models = data.path() / "bench/models";
    fs::create_directories(models);
    fs::copy_file(model, models / "bench.gguf");
    auto digest = ossilan::fetch::sha256_file(model);
    desktop::CatalogModel row{"bench", "Bench", "https://hub.invalid/b/bench.gguf",
                              ossilan::fetch::to_hex(*digest), fs::file_size(model), 1};

    const fs::path program = fs::path(OSSILAN_BENCH_BIN_DIR) / "ossilan";
    auto session = std::make_shared<chat::Session>(program, chat::ChatDeps{});
    webapp::StateRegistry states;
    states.manage(session);
    auto app = std::make_shared<webapp::AppHandle>(states, config);
    desktop::Commands commands;
    chat::register_commands(commands, {row});
    auto page = std::make_shared<NoPage>();

    std::vector<double> bare, prepared;
    for (int i = 0; i < runs; ++i) {
        {
            auto began = Clock::now();
            auto hashed = ossilan::fetch::sha256_file(models / "bench.gguf");
            auto sup = ossilan::engine::Supervisor::start(
                chat::chat_server_config(program.parent_path() / "engine/llama-server", models / "bench.gguf", {}));
            bare.push_back(std::chrono::duration<double>(Clock::now() - began).count());
            if (!hashed || !sup) {
                std::fprintf(stderr, "the bare start failed: %s\n", sup ? "hash" : sup.error().reason.c_str());
                return 1;
            }
        }
        std::promise<webapp::Answer> answered;
        auto began = Clock::now();
        webapp::Invoke call{"prepare", nlohmann::json{{"id", "bench"}}, webapp::PageRef{page, 1},
                            webapp::Responder([&answered](webapp::Answer a) { answered.set_value(std::move(a)); }), app};
        desktop::dispatch_command(commands, call);
        auto answer = answered.get_future().get();
        prepared.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        if (answer.json != "null") {
            std::fprintf(stderr, "prepare answered %s\n", answer.json.c_str());
            return 1;
        }
        session->shutdown();  // not timed: the next run starts with no server
    }
    double b = median(bare), p = median(prepared);
    std::printf("model %s (%ju bytes), %d runs\n", model.c_str(), static_cast<std::uintmax_t>(row.bytes), runs);
    std::printf("bare hash + start: median %.3f s; prepare: median %.3f s; ratio %.3f (goal <= 1.1): %s\n", b, p,
                p / b, p / b <= 1.1 ? "met" : "MISSED");
}
