// The chat commands against the real llama-server of the build and the
// generated tiny model, through a test catalog whose row matches that model:
// "prepare", streamed replies, restarts, a missing or altered model, and a
// server killed under the supervisor.
#include <utility>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ossilan/fetch/hash.h>
#include <ossilan/testing/data_home.h>
#include <ossilan/testing/eventually.h>
#include <ossilan/testing/temp_dir.h>

#include "chat/commands.h"
#include "http_client.h"
#include "server_processes.h"

namespace ossilan::desktop::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ossilan::testing::TempDir;

// The fixture builds each test's models folder from XDG_DATA_HOME, so that variable must be set
// before any fixture is constructed.
const auto* data_home = ossilan::testing::add_data_home("ossilan-chat-e2e");

using ossilan::testing::eventually;

// Stands in for the web page: it accepts every post and keeps each posted text, parsed as JSON, in
// a list per channel. The mutex guards the lists because posts and reads may come from different
// threads.
class Page final : public webapp::PageLink {
public:
    bool alive(std::uint64_t) const override { return true; }
    void post(std::uint64_t, std::uint64_t channel, std::string text) override {
        std::lock_guard l(lock);
        records[channel].push_back(json::parse(text));
    }
    // Returns a copy, so a test can inspect the list without holding the lock. Reading a channel
    // that never got a post yields an empty list, because operator[] creates the entry.
    std::vector<json> of(std::uint64_t channel) {
        std::lock_guard l(lock);
        return records[channel];
    }
    std::mutex lock;
    std::map<std::uint64_t, std::vector<json>> records;
};

// Each test gets its own models folder, session, state registry and command table. The catalog has
// a single row that describes the test model.
class ChatE2e : public ::testing::Test {
protected:
    ChatE2e() {
        // The counter gives "chat-e2e-1", "chat-e2e-2" and so on, which keeps each fixture's
        // models folder apart within one test process.
        config.identifier = "chat-e2e-" + std::to_string(++fixtures);
        models = fs::path(std::getenv("XDG_DATA_HOME")) / config.identifier / "models";
        fs::create_directories(models);
        // The row's digest and byte size come from the test model itself, so an unaltered
        // installed copy matches the catalog entry "tiny".
        auto digest = fetch::sha256_file(OSSILAN_E2E_MODEL);
        row = CatalogModel{"tiny", "Tiny", "https://hub.invalid/t/resolve/1/tiny.gguf",
                           digest ? fetch::to_hex(*digest) : "", fs::file_size(OSSILAN_E2E_MODEL), 1};
        ChatDeps deps;
        // ctest runs several servers at once: one computing thread each.
        deps.server_env = {{"LLAMA_ARG_THREADS", "1"}};
        // The program's engine folder: bin/engine beside bin/ossilan.
        session = std::make_shared<Session>(fs::path(OSSILAN_BIN_DIR) / "ossilan", std::move(deps));
        // The session is registered with the state registry before the AppHandle is built from
        // that registry, and the command table is filled last.
        states.manage(session);
        app = std::make_shared<webapp::AppHandle>(states, config);
        register_commands(commands, {row});
    }
    // Shuts the session down, then allows 5s for every child server to disappear. A leftover
    // server fails the test that left it.
    ~ChatE2e() override {
        session->shutdown();
        EXPECT_TRUE(eventually([] { return e2e::live_children().empty(); }, 5s)) << "a server outlived the test";
    }

    // Copies the test model to "tiny.gguf" in the models folder, the path the tests then expect on
    // the server's command line.
    void install_model() { fs::copy_file(OSSILAN_E2E_MODEL, models / "tiny.gguf", fs::copy_options::overwrite_existing); }

    // Runs one command; gives "null" or its error name.
    std::string run(std::string name, json args, std::chrono::seconds limit = 240s) {
        // The promise is shared with the responder, so an answer that arrives after run has given
        // up still has a live promise to fill.
        auto answered = std::make_shared<std::promise<webapp::Answer>>();
        auto future = answered->get_future();
        webapp::Invoke call{std::move(name), std::move(args), webapp::PageRef{page, 1},
                            webapp::Responder([answered](webapp::Answer a) { answered->set_value(std::move(a)); }), app};
        // Dispatch must find the named command in the table, or the test fails here.
        EXPECT_TRUE(dispatch_command(commands, call));
        // Waits at most the limit, 240s by default; a timeout gives the marker "(no answer)"
        // instead of an error name.
        if (future.wait_for(limit) != std::future_status::ready) return "(no answer)";
        auto a = future.get();
        // A success returns its JSON text, so a plain success reads "null". A failure carries a
        // JSON string such as "\"missing\"", which is parsed down to missing.
        return a.ok ? a.json : json::parse(a.json).get<std::string>();
    }
    std::string prepare(std::string id = "tiny") { return run("prepare", json{{"id", id}}); }
    std::string reply(int channel, const json& messages) {
        // The "__CHANNEL__:n" token sends the turn's streamed records to page channel n. Each turn
        // uses its own channel, so records from different turns never mix.
        return run("reply", json{{"messages", messages}, {"tokens", "__CHANNEL__:" + std::to_string(channel)}});
    }

    // The records of one streamed turn: content records 0..n-1, then the final one.
    std::string expect_streamed(int channel) {
        auto records = page->of(channel);
        EXPECT_GE(records.size(), 2u);
        std::string text;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const json& r = records[i];
            EXPECT_EQ(r.at("index"), i) << r.dump();
            bool last = i + 1 == records.size();
            EXPECT_EQ(r.at("done"), last) << r.dump();
            if (last) EXPECT_EQ(r.at("text"), "");
            else EXPECT_FALSE(r.at("text").get<std::string>().empty());
            text += r.at("text").get<std::string>();
        }
        return text;
    }

    // Reads the engine slot under its lock. {0, ""} means no server is running, which the tests
    // use to confirm a stop.
    std::pair<std::uint16_t, std::string> server() {
        std::lock_guard l(session->engine_slot->lock);
        if (!session->engine_slot->slot.server) return {0, ""};
        return {session->engine_slot->slot.server->port(), session->engine_slot->slot.server->api_key()};
    }

    static inline int fixtures = 0;
    fs::path models;
    CatalogModel row;
    webapp::StateRegistry states;
    webapp::ApplicationConfig config;
    std::shared_ptr<Session> session;
    std::shared_ptr<webapp::AppHandle> app;
    std::shared_ptr<Page> page = std::make_shared<Page>();
    Commands commands;
};

TEST_F(ChatE2e, PrepareThenThreeStreamedTurnsThenPrepareRestarts) {
    install_model();
    ASSERT_EQ(prepare(), "null");
    auto [port, key] = server();
    ASSERT_NE(port, 0);
    // The program's command line: the supervisor's part, then the fixed options.
    auto servers = e2e::servers_on_port(port);
    ASSERT_EQ(servers.size(), 1u);
    // /proc/pid/cmdline holds each argument followed by a NUL, so "a\0b\0" splits into "a" and
    // "b".
    std::string raw = ossilan::testing::read_file("/proc/" + std::to_string(servers[0]) + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < raw.size();) {
        auto end = raw.find('\0', at);
        args.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    // The server runs from the engine folder beside the program, with the port in decimal and the
    // model path inside this fixture's models folder.
    const std::vector<std::string> expected = {
        (fs::path(OSSILAN_BIN_DIR) / "engine/llama-server").string(), "--host", "127.0.0.1", "--port",
        std::to_string(port), "--model", (models / "tiny.gguf").string(), "--offline", "--no-jinja",
        "--chat-template", "chatml", "--no-webui", "--no-mmproj", "--log-disable", "-c", "16384", "-np", "1"};
    EXPECT_EQ(args, expected);
    // The request a turn gets: the loopback address, the port in decimal, the key.
    auto request = Session::start(*session->engine_slot, std::nullopt);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url(), "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions");
    EXPECT_EQ(request->authorization(), "Bearer " + key);
    EXPECT_EQ(request->read_timeout, std::chrono::seconds(90));
    json conversation = json::array();
    // The conversation grows by a user message and an assistant message each turn, so turn 3 sends
    // five messages and the earlier replies as history.
    for (int turn = 1; turn <= 3; ++turn) {
        SCOPED_TRACE(turn);
        conversation.push_back({{"role", "user"}, {"content", "Hello number " + std::to_string(turn)}});
        ASSERT_EQ(reply(turn, conversation), "null");
        std::string text = expect_streamed(turn);
        conversation.push_back({{"role", "assistant"}, {"content", text}});
    }
    EXPECT_EQ(server().first, port);  // every turn reused the one server

    // A second prepare replaces the server, so the port and key both change and nothing is left on
    // the old port.
    ASSERT_EQ(prepare(), "null");
    auto [new_port, new_key] = server();
    EXPECT_NE(new_port, port);
    EXPECT_NE(new_key, key);
    EXPECT_TRUE(e2e::servers_on_port(port).empty());
    EXPECT_EQ(e2e::servers_on_port(new_port).size(), 1u);
    ASSERT_EQ(reply(9, json::array({{{"role", "user"}, {"content", "Hi"}}})), "null");
    expect_streamed(9);
}

// A conversation longer than the server's context: the server refuses it
// with an error body framed by its length, the turn answers "context" without
// a record, and the next ordinary turn streams from the same server.
TEST_F(ChatE2e, AConversationLongerThanTheContextIsContextAndTheNextTurnStreams) {
    install_model();
    ASSERT_EQ(prepare(), "null");
    const auto port = server().first;
    std::string long_text;
    // 20000 repeats of "hello world " is far more than the 16384-token context given by "-c".
    for (int i = 0; i < 20000; ++i) long_text += "hello world ";
    EXPECT_EQ(reply(1, json::array({{{"role", "user"}, {"content", long_text}}})), "context");
    EXPECT_TRUE(page->of(1).empty());
    ASSERT_EQ(reply(2, json::array({{{"role", "user"}, {"content", "Hi"}}})), "null");
    expect_streamed(2);
    EXPECT_EQ(server().first, port);
}

TEST_F(ChatE2e, AModelNotOnDiskIsMissingAndTheNextReplyToo) {
    install_model();
    ASSERT_EQ(prepare(), "null");
    auto [port, key] = server();
    // The prepare after removal must stop the running server before it reports missing, and a
    // later reply must fail the same way without posting a record.
    fs::remove(models / "tiny.gguf");
    EXPECT_EQ(prepare(), "missing");
    EXPECT_EQ(server().first, 0);  // the old server was stopped first
    EXPECT_TRUE(e2e::servers_on_port(port).empty());
    EXPECT_EQ(reply(1, json::array({{{"role", "user"}, {"content", "Hi"}}})), "missing");
    EXPECT_TRUE(page->of(1).empty());
}

TEST_F(ChatE2e, AnAlteredModelIsFingerprintThenMissing) {
    install_model();
    {
        // The block closes the stream before prepare hashes the file.
        std::fstream f(models / "tiny.gguf", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(row.bytes / 2));
        char c = 0;
        // read moves the position, so the second seekp returns to the middle byte. XOR with 1
        // flips one bit: the size still matches the row, but the digest does not.
        f.read(&c, 1);
        f.seekp(static_cast<std::streamoff>(row.bytes / 2));
        c = static_cast<char>(c ^ 1);
        f.write(&c, 1);
    }
    // The rejected file is renamed with a ".rejected" suffix, so the next prepare finds no model
    // and answers missing.
    EXPECT_EQ(prepare(), "fingerprint");
    EXPECT_FALSE(fs::exists(models / "tiny.gguf"));
    EXPECT_TRUE(fs::exists(models / "tiny.gguf.rejected"));
    EXPECT_EQ(prepare(), "missing");
    EXPECT_EQ(reply(1, json::array({{{"role", "user"}, {"content", "Hi"}}})), "missing");
}

TEST_F(ChatE2e, AKilledServerIsRestartedAndTheNextReplyStreams) {
    install_model();
    ASSERT_EQ(prepare(), "null");
    auto [port, key] = server();
    auto before = e2e::servers_on_port(port);
    ASSERT_EQ(before.size(), 1u);
    // The supervisor, not the test, must bring the server back.
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    // The supervisor starts it again on the same port with the same key.
    ASSERT_TRUE(eventually(
        [&] {
            // The server counts as restarted only when a different pid serves the old port and
            // accepts the old key with status 200.
            auto now = e2e::servers_on_port(port);
            if (now.size() != 1 || now[0] == before[0]) return false;
            auto probe = e2e::post_json(port, "/v1/chat/completions", e2e::probe_body, key, 2s);
            return probe && probe->status == 200;
        },
        120s));
    ASSERT_EQ(reply(1, json::array({{{"role", "user"}, {"content", "Hi"}}})), "null");
    expect_streamed(1);
    EXPECT_EQ(server().first, port);
}

}  // namespace
}  // namespace ossilan::desktop::chat
