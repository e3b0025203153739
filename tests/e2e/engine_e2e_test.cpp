// The engine library against the real llama-server and a tiny model: start
// and readiness, the key, a streamed chat completion, shutdown, and restarts
// after the server is killed.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ossilan/testing/eventually.h"
#include "ossilan/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "ossilan/engine/supervisor.h"
#include "server_processes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossilan::e2e::live_children;
using ossilan::e2e::post_json;
using ossilan::e2e::probe_body;
using ossilan::e2e::servers_on_port;
using ossilan::engine::EngineErrorKind;
using ossilan::engine::Supervisor;
using ossilan::engine::SupervisorConfig;

namespace {

// The body the chat relay sends for a one-message conversation.
constexpr std::string_view chat_body =
    R"({"max_tokens":1024,"messages":[{"role":"user","content":"Hello"}],)"
    R"("model":"local","seed":42,"stream":true,"temperature":0})";

using ossilan::testing::TempDir;
const auto slurp = ossilan::testing::read_file;

using ossilan::testing::command_line;
using ossilan::testing::eventually;

class EngineE2e : public ::testing::Test {
protected:
    // The program's own settings and command line. The log goes to a folder of
    // this test, and the server computes on one thread: ctest runs several
    // servers at once, and llama.cpp's spinning worker threads slow down by
    // orders of magnitude when more of them run than there are cores.
    SupervisorConfig program_config(fs::path model = OSSILAN_E2E_MODEL) const {
        auto config = ossilan::engine::program_supervisor_config(OSSILAN_E2E_SERVER, model);
        config.log_dir = logs_.path();
        config.extra_env = {{"LLAMA_ARG_THREADS", "1"}};
        return config;
    }

    fs::path log_path() const { return logs_.path() / "llama-server.log"; }

    void TearDown() override {
        // Whatever happened, nothing this test started may outlive it.
        EXPECT_TRUE(eventually([] { return live_children().empty(); }, 5s))
            << live_children().size() << " child processes left behind";
    }

    TempDir logs_;
};

// The probe answers with an inference marker with the key, 401 without it.
void expect_keyed_inference(const Supervisor& sup) {
    auto keyed = post_json(sup.port(), "/v1/chat/completions", probe_body, sup.api_key(), 10s);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->status, 200);
    EXPECT_TRUE(ossilan::e2e::has_inference_marker(keyed->body)) << keyed->body;

    auto anonymous = post_json(sup.port(), "/v1/chat/completions", probe_body, std::nullopt, 10s);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
}

TEST_F(EngineE2e, StartReachesReadyWithTheProgramsCommandLine) {
    auto sup = Supervisor::start(program_config());
    ASSERT_TRUE(sup) << sup.error().reason;
    EXPECT_FALSE(sup->failure());
    EXPECT_NE(sup->port(), 0);
    EXPECT_EQ(sup->api_key().size(), 64u);
    EXPECT_EQ(sup->api_key().find_first_not_of("0123456789abcdef"), std::string::npos);

    expect_keyed_inference(*sup);
    // The readiness check's second endpoint answers this server's way too.
    constexpr std::string_view completion_body = R"({"prompt":"ping","n_predict":1,"max_tokens":1})";
    auto legacy = post_json(sup->port(), "/completion", completion_body, sup->api_key(), 10s);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->status, 200);
    EXPECT_NE(legacy->body.find(R"("tokens_predicted")"), std::string::npos) << legacy->body;
    auto legacy_anonymous = post_json(sup->port(), "/completion", completion_body, std::nullopt, 10s);
    ASSERT_TRUE(legacy_anonymous);
    EXPECT_EQ(legacy_anonymous->status, 401);

    for (std::string_view wrong : {std::string_view("0000"), std::string_view(sup->api_key()).substr(1)}) {
        auto refused = post_json(sup->port(), "/v1/chat/completions", probe_body, wrong, 10s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << wrong;
    }

    auto servers = servers_on_port(sup->port());
    ASSERT_EQ(servers.size(), 1u);
    std::vector<std::string> expected = {OSSILAN_E2E_SERVER, "--host", "127.0.0.1",
                                         "--port", std::to_string(sup->port()),
                                         "--model", OSSILAN_E2E_MODEL,
                                         "--offline", "--no-jinja", "--chat-template", "chatml",
                                         "--no-webui", "--no-mmproj", "--log-disable",
                                         "-c", "16384", "-np", "1"};
    EXPECT_EQ(command_line(servers[0]), expected);
    auto environment = slurp("/proc/" + std::to_string(servers[0]) + "/environ");
    EXPECT_NE(environment.find(std::string("LLAMA_ARG_THREADS=1") + '\0'), std::string::npos);
    // The key reaches the server through its private environment, never the
    // command line that every local user can read.
    EXPECT_NE(environment.find(std::string("LLAMA_API_KEY=") + sup->api_key() + '\0'), std::string::npos);

    auto log = slurp(log_path());
    EXPECT_NE(log.find("supervisor: spawn pid=" + std::to_string(servers[0]) +
                       " port=" + std::to_string(sup->port())),
              std::string::npos) << log;
    EXPECT_NE(log.find("supervisor: ready"), std::string::npos) << log;
}

struct Stream {
    std::vector<nlohmann::json> chunks;  // every data payload before the end marker
    std::string text;                    // the content pieces joined
    std::size_t pieces = 0;              // non-empty content pieces
    bool done = false;                   // the last data line was "[DONE]"
};

// Reads an event stream the way the chat relay does: "data:" lines only.
Stream read_stream(const std::string& body) {
    Stream s;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) break;  // bytes after the last line feed do not count
        std::string line = body.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.starts_with("data:")) continue;
        EXPECT_FALSE(s.done) << "data after the end marker: " << line;
        std::string payload = line.substr(5);
        payload.erase(0, payload.find_first_not_of(' '));
        if (payload == "[DONE]") {
            s.done = true;
            continue;
        }
        auto chunk = nlohmann::json::parse(payload, nullptr, false);
        EXPECT_FALSE(chunk.is_discarded()) << payload;
        const auto* content = chunk.contains("choices") && !chunk["choices"].empty() &&
                                      chunk["choices"][0].contains("delta") &&
                                      chunk["choices"][0]["delta"].contains("content")
                                  ? &chunk["choices"][0]["delta"]["content"]
                                  : nullptr;
        if (content && content->is_string() && !content->get<std::string>().empty()) {
            s.text += content->get<std::string>();
            ++s.pieces;
        }
        s.chunks.push_back(std::move(chunk));
    }
    return s;
}

TEST_F(EngineE2e, StreamedChatCompletionEndsWithDone) {
    auto sup = Supervisor::start(program_config());
    ASSERT_TRUE(sup) << sup.error().reason;

    auto first = post_json(sup->port(), "/v1/chat/completions", chat_body, sup->api_key(), 90s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_NE(first->headers.find("text/event-stream"), std::string::npos) << first->headers;
    auto stream = read_stream(first->body);
    EXPECT_TRUE(stream.done);
    EXPECT_GT(stream.pieces, 0u);
    for (const auto& chunk : stream.chunks) EXPECT_FALSE(chunk.contains("error")) << chunk;

    // Temperature 0 and a fixed seed: the same conversation gives the same reply.
    auto second = post_json(sup->port(), "/v1/chat/completions", chat_body, sup->api_key(), 90s);
    ASSERT_TRUE(second);
    EXPECT_EQ(read_stream(second->body).text, stream.text);

    // A wrong key is refused before anything is streamed.
    auto refused = post_json(sup->port(), "/v1/chat/completions", chat_body, "0123", 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

TEST_F(EngineE2e, PromptLongerThanTheContextIsAClientError) {
    auto sup = Supervisor::start(program_config());
    ASSERT_TRUE(sup) << sup.error().reason;

    std::string words;
    for (int i = 0; i < 20000; ++i) words += "hello ";
    nlohmann::json body = {{"max_tokens", 1024},
                           {"messages", {{{"role", "user"}, {"content", words}}}},
                           {"model", "local"}, {"seed", 42}, {"stream", true}, {"temperature", 0}};
    auto answer = post_json(sup->port(), "/v1/chat/completions", body.dump(), sup->api_key(), 90s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->status == 400 || answer->status == 413) << answer->status << answer->body;
}

TEST_F(EngineE2e, ShutdownStopsTheServerWithinTheGrace) {
    auto config = program_config();
    const auto grace = config.stop_grace;
    auto sup = Supervisor::start(std::move(config));
    ASSERT_TRUE(sup) << sup.error().reason;
    auto servers = servers_on_port(sup->port());
    ASSERT_EQ(servers.size(), 1u);

    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(sup->shutdown());
    EXPECT_LE(std::chrono::steady_clock::now() - began, grace + 1s);

    // Reaped, not merely killed: no zombie, no child, nothing on the port.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(servers[0])));
    EXPECT_TRUE(live_children().empty());
    EXPECT_FALSE(post_json(sup->port(), "/v1/chat/completions", probe_body, sup->api_key(), 1s));
    EXPECT_FALSE(sup->failure());
    EXPECT_TRUE(sup->shutdown());
}

TEST_F(EngineE2e, KilledServerRestartsOnTheSamePortWithTheSameKeyUntilTheLimit) {
    auto sup = Supervisor::start(program_config());
    ASSERT_TRUE(sup) << sup.error().reason;
    const auto port = sup->port();

    pid_t previous = 0;
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        auto servers = servers_on_port(port);
        ASSERT_EQ(servers.size(), 1u);
        ASSERT_NE(servers[0], previous);
        previous = servers[0];
        ASSERT_EQ(::kill(previous, SIGKILL), 0);

        // A new process on the same port answers the same key.
        ASSERT_TRUE(eventually([&] {
            auto now = servers_on_port(port);
            if (now.size() != 1 || now[0] == previous) return false;
            auto r = post_json(port, "/v1/chat/completions", probe_body, sup->api_key(), 1s);
            return r && r->status == 200;
        }, 60s));
        EXPECT_FALSE(sup->failure());
        expect_keyed_inference(*sup);
        auto log = slurp(log_path());
        EXPECT_NE(log.find("supervisor: exited status="), std::string::npos) << log;
        EXPECT_NE(log.find("restart " + std::to_string(restart) + " of 2 in "), std::string::npos) << log;
    }

    // The third crash uses up the restarts: the supervisor gives up for good.
    auto servers = servers_on_port(port);
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return sup->failure().has_value(); }, 30s));
    auto failure = *sup->failure();
    EXPECT_EQ(failure.failure_kind, EngineErrorKind::Launch);
    EXPECT_TRUE(failure.reason.starts_with("llama-server crashed and was restarted 2 times (last exit status: "))
        << failure.reason;
    EXPECT_TRUE(failure.reason.ends_with("). log: " + log_path().string())) << failure.reason;
    EXPECT_TRUE(servers_on_port(port).empty());
    EXPECT_NE(slurp(log_path()).find("supervisor: giving up after the restart limit"), std::string::npos);
}

TEST_F(EngineE2e, ModelTheServerCannotLoadFailsTheStart) {
    TempDir dir;
    auto bogus = dir.path() / "bogus.gguf";
    std::ofstream(bogus) << "this is not a GGUF file";

    auto sup = Supervisor::start(program_config(bogus));
    ASSERT_FALSE(sup);
    EXPECT_EQ(sup.error().failure_kind, EngineErrorKind::Launch);
    EXPECT_TRUE(sup.error().reason.starts_with("llama-server crashed and was restarted 2 times"))
        << sup.error().reason;
}

}  // namespace
