// "prepare", "reply" and "stop" through the real dispatcher with a stand-in
// server (chat_fake_server) behind the real supervisor, and a seam that holds
// or breaks the server start: the busy test, the abort rule, the server check,
// the session's stop and shut-down.
#include <utility>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <thread>

#include <ossilan/fetch/hash.h>
#include <ossilan/testing/data_home.h>
#include <ossilan/testing/temp_dir.h>

#include "chat/commands.h"
#include "chat_support.h"

namespace ossilan::desktop::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;
using ossilan::testing::TempDir;
using ossilan::testing::read_file;
using ossilan::testing::write_file;

// Server logs and the models folder go to a folder of this run.
const auto* data_home = ossilan::testing::add_data_home("ossilan-chat-data");

// Holds or breaks the server start on its blocking worker.
struct StartSeam {
    std::mutex lock;
    std::condition_variable changed;
    int starts = 0;
    bool hold = false;
    bool fail = false;

    void operator()() {
        std::unique_lock l(lock);
        ++starts;
        changed.notify_all();
        changed.wait(l, [&] { return !hold; });
        if (fail) throw std::runtime_error("the start broke");
    }
    void set_hold(bool h) {
        std::lock_guard l(lock);
        hold = h;
        changed.notify_all();
    }
    bool wait_starts(int n) {
        std::unique_lock l(lock);
        return changed.wait_for(l, 10s, [&] { return starts >= n; });
    }
    int count() {
        std::lock_guard l(lock);
        return starts;
    }
};

// One answer and what was true at the moment it was given.
struct Answered {
    webapp::Answer answer;
    bool reply_in_flight = false;
    bool connection_open = false;
};

class Chat : public ::testing::Test {
protected:
    Chat() {
        // An engine folder that passes its check, holding the stand-in server.
        fs::create_directories(root / "engine");
        fs::copy_file(CHAT_FAKE_SERVER, root / "engine/llama-server");
        write_file(root / "engine/extra.txt", "companion");
        json manifest = {{"llama-server", digest_of(root / "engine/llama-server")},
                         {"extra.txt", digest_of(root / "engine/extra.txt")}};
        write_file(root / "engine/components.json", manifest.dump());

        row = CatalogModel{"tiny", "Tiny", "https://hub.invalid/x/resolve/1/tiny.gguf",
                           fetch::to_hex(fetch::sha256_bytes(model_bytes)), model_bytes.size(), 1};
        config.identifier = "chat-test-" + std::to_string(::getpid()) + "-" + std::to_string(++fixtures);
        models = fs::path(std::getenv("XDG_DATA_HOME")) / config.identifier / "models";
        fs::create_directories(models);

        ChatDeps deps;
        deps.server_env = {{"CHAT_FAKE_SCRIPT", (root / "script").string()},
                            {"CHAT_FAKE_LOG", (root / "requests").string()}};
        deps.before_server_start = [seam = seam] { (*seam)(); };
        session = std::make_shared<Session>(root / "ossilan", std::move(deps));
        states.manage(session);
        app = std::make_shared<webapp::AppHandle>(states, config);
        register_commands(commands, {row});
        script("tokens a b c");
    }

    ~Chat() override {
        seam->set_hold(false);
        session->shutdown();
        EXPECT_TRUE(live_children().empty()) << "a server outlived the test";
    }

    static std::string digest_of(const fs::path& p) { return fetch::to_hex(*fetch::sha256_file(p)); }
    void install_model() { write_file(models / "tiny.gguf", model_bytes); }
    void script(std::string_view text) { write_file(root / "script", text); }
    std::size_t streamed_requests() {
        std::string log = read_file(root / "requests");
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    std::optional<std::uint16_t> server_port() {
        std::lock_guard l(session->engine_slot->lock);
        if (!session->engine_slot->slot.server) return std::nullopt;
        return session->engine_slot->slot.server->port();
    }

    // Dispatches one call; its answer lands in `answers[id]`.
    void call(int id, std::string name, json args) {
        webapp::Responder responder([this, id, reply = name == "reply"](webapp::Answer a) {
            Answered got{std::move(a), session->reply_in_flight(), false};
            // A turn empties the reply slot before it answers, whatever the
            // answer (only "busy" leaves the other turn's handle there).
            if (reply && got.answer.json != json("busy").dump()) {
                EXPECT_FALSE(got.reply_in_flight) << "reply " << id << " answered " << got.answer.json;
            }
            if (auto port = server_port_unlocked.load()) got.connection_open = client_connection_open(port);
            std::lock_guard l(lock);
            answers[id] = std::move(got);
            changed.notify_all();
        });
        auto& link = links[id];
        if (!link) link = std::make_shared<RecordingLink>();
        webapp::Invoke invoke{std::move(name), std::move(args), webapp::PageRef{link, 1}, std::move(responder), app};
        ASSERT_TRUE(dispatch_command(commands, invoke));
    }
    void reply(int id, json messages = json::parse(R"([{"role":"user","content":"Hello"}])")) {
        call(id, "reply", json{{"messages", std::move(messages)}, {"tokens", "__CHANNEL__:" + std::to_string(id)}});
    }
    void prepare(int id, std::string model = "tiny") { call(id, "prepare", json{{"id", model}}); }
    void stop(int id) { call(id, "stop", json::object()); }

    std::optional<Answered> wait(int id, std::chrono::milliseconds limit = 20s) {
        std::unique_lock l(lock);
        if (!changed.wait_for(l, limit, [&] { return answers.count(id) > 0; })) return std::nullopt;
        return answers[id];
    }
    bool answered(int id) {
        std::lock_guard l(lock);
        return answers.count(id) > 0;
    }
    // The answer's value: "null" or the error name.
    std::string outcome(int id, std::chrono::milliseconds limit = 20s) {
        auto a = wait(id, limit);
        if (!a) return "(no answer)";
        if (a->answer.ok) return a->answer.json;
        return json::parse(a->answer.json).get<std::string>();
    }
    std::vector<std::string> records(int id) { return links[id] ? links[id]->records() : std::vector<std::string>{}; }

    static inline int fixtures = 0;
    const std::string model_bytes = "a tiny model file";
    TempDir root{"ossilan-chat"};
    fs::path models;
    CatalogModel row;
    std::shared_ptr<StartSeam> seam = std::make_shared<StartSeam>();
    webapp::StateRegistry states;
    webapp::ApplicationConfig config;
    std::shared_ptr<Session> session;
    std::shared_ptr<webapp::AppHandle> app;
    Commands commands;
    std::map<int, std::shared_ptr<RecordingLink>> links;
    std::atomic<std::uint16_t> server_port_unlocked{0};  // the port the answer checks look at
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, Answered> answers;
};

const std::vector<std::string> abc = {R"({"text":"a","index":0,"done":false})", R"({"text":"b","index":1,"done":false})",
                                      R"({"text":"c","index":2,"done":false})", R"({"text":"","index":3,"done":true})"};

TEST_F(Chat, PrepareThenRepliesReuseTheServer) {
    install_model();
    prepare(1);
    EXPECT_EQ(outcome(1), "null");
    EXPECT_EQ(seam->count(), 1);
    for (int id : {2, 3}) {
        reply(id);
        EXPECT_EQ(outcome(id), "null");
        EXPECT_EQ(records(id), abc);
        EXPECT_FALSE(wait(id)->reply_in_flight);
    }
    EXPECT_EQ(seam->count(), 1);  // no second start, nothing hashed again
    EXPECT_EQ(streamed_requests(), 2u);
    // An id that names no row changes nothing: the server and choice stay.
    auto port = server_port();
    prepare(4, "tiny ");
    EXPECT_EQ(outcome(4), "missing");
    EXPECT_EQ(server_port(), port);
    EXPECT_EQ(seam->count(), 1);
    {
        std::lock_guard l(session->engine_slot->lock);
        EXPECT_EQ(session->engine_slot->slot.choice->entry.id, "tiny");
    }
    EXPECT_EQ(read_file(root / "requests").substr(0, read_file(root / "requests").find('\n')),
              R"({"max_tokens":1024,"messages":[{"content":"Hello","role":"user"}],"model":"local","seed":42,"stream":true,"temperature":0})");
}

TEST_F(Chat, PrepareAlwaysRestartsOnANewPortAndKey) {
    install_model();
    prepare(1);
    ASSERT_EQ(outcome(1), "null");
    auto first = server_port();
    std::string first_key;
    {
        std::lock_guard l(session->engine_slot->lock);
        first_key = session->engine_slot->slot.server->api_key();
    }
    prepare(2);
    ASSERT_EQ(outcome(2), "null");
    EXPECT_EQ(seam->count(), 2);
    std::lock_guard l(session->engine_slot->lock);
    EXPECT_NE(session->engine_slot->slot.server->port(), *first);
    EXPECT_NE(session->engine_slot->slot.server->api_key(), first_key);
}

TEST_F(Chat, MissingBeforeAnyRequest) {
    reply(1);  // no model ever prepared
    EXPECT_EQ(outcome(1), "missing");
    prepare(2, "Tiny");  // not a catalog id: nothing changes
    EXPECT_EQ(outcome(2), "missing");
    prepare(3);  // a catalog row not on disk: the choice stays
    EXPECT_EQ(outcome(3), "missing");
    {
        std::lock_guard l(session->engine_slot->lock);
        ASSERT_TRUE(session->engine_slot->slot.choice);
        EXPECT_EQ(session->engine_slot->slot.choice->entry, row);
        EXPECT_EQ(session->engine_slot->slot.choice->models_dir, models);
        EXPECT_FALSE(session->engine_slot->slot.server);
    }
    reply(4);
    EXPECT_EQ(outcome(4), "missing");
    EXPECT_EQ(seam->count(), 0);
    EXPECT_EQ(streamed_requests(), 0u);
    EXPECT_TRUE(records(4).empty());
}

TEST_F(Chat, AnAlteredModelIsFingerprintThenMissing) {
    write_file(models / "tiny.gguf", "a tiny model filf");
    prepare(1);
    EXPECT_EQ(outcome(1), "fingerprint");
    EXPECT_TRUE(fs::exists(models / "tiny.gguf.rejected"));
    EXPECT_FALSE(fs::exists(models / "tiny.gguf"));
    reply(2);
    EXPECT_EQ(outcome(2), "missing");
}

TEST_F(Chat, AnEngineThatFailsItsCheckIsMissing) {
    install_model();
    write_file(root / "engine/extra.txt", "altered");
    prepare(1);
    EXPECT_EQ(outcome(1), "missing");
    EXPECT_EQ(seam->count(), 0);
}

// A second reply while a turn waits for its server start is busy; a stop ends
// the waiting turn at once while the start runs on, and the next reply reuses
// the server that start left.
TEST_F(Chat, BusyAndAStopDuringTheServerCheck) {
    prepare(1);  // the choice, without a model on disk yet
    ASSERT_EQ(outcome(1), "missing");
    install_model();
    seam->set_hold(true);
    reply(2);
    ASSERT_TRUE(seam->wait_starts(1));
    reply(3);
    EXPECT_EQ(outcome(3), "busy");
    EXPECT_TRUE(records(3).empty());
    prepare(4);
    EXPECT_EQ(outcome(4), "busy");
    EXPECT_FALSE(answered(2));

    stop(5);
    EXPECT_EQ(outcome(5), "null");
    EXPECT_EQ(outcome(2, 5s), "stopped");
    EXPECT_FALSE(wait(2)->reply_in_flight);
    EXPECT_TRUE(records(2).empty());

    // The start is still held; the next reply waits for it, then reuses it.
    script("tokens a b c");
    reply(6);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(answered(6));
    seam->set_hold(false);
    EXPECT_EQ(outcome(6), "null");
    EXPECT_EQ(records(6), abc);
    EXPECT_EQ(seam->count(), 1);
}

TEST_F(Chat, AStopWhileWaitingForTheFirstByteClosesTheConnectionFirst) {
    install_model();
    prepare(1);
    ASSERT_EQ(outcome(1), "null");
    server_port_unlocked = *server_port();
    script("hang");
    reply(2);
    for (int i = 0; i < 500 && streamed_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(streamed_requests(), 1u);
    prepare(3);  // a reply streams: busy, and the server stays
    EXPECT_EQ(outcome(3), "busy");
    EXPECT_EQ(seam->count(), 1);
    stop(4);
    stop(5);  // a second stop changes nothing more
    auto a = wait(2, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->answer, (webapp::Answer{false, json("stopped").dump()}));
    EXPECT_FALSE(a->connection_open);
    EXPECT_FALSE(a->reply_in_flight);
    // A stop with nothing in flight changes nothing; the next reply runs.
    stop(6);
    EXPECT_EQ(outcome(6), "null");
    script("tokens a b c");
    reply(7);
    EXPECT_EQ(outcome(7), "null");
    EXPECT_EQ(records(7), abc);
}

TEST_F(Chat, AStopAfterTheEndMarkerAnswersNull) {
    install_model();
    prepare(1);
    ASSERT_EQ(outcome(1), "null");
    links[2] = std::make_shared<RecordingLink>();
    links[2]->on_post = [this](const std::string& record) {
        if (record.find("\"done\":true") != std::string::npos) session->stop();
    };
    reply(2);
    EXPECT_EQ(outcome(2), "null");
    EXPECT_EQ(records(2), abc);
}

TEST_F(Chat, AStartThatEndsAbnormallyIsStartup) {
    install_model();
    seam->fail = true;
    prepare(1);
    EXPECT_EQ(outcome(1), "startup");
    reply(2);
    EXPECT_EQ(outcome(2), "startup");
    EXPECT_FALSE(wait(2)->reply_in_flight);
    seam->fail = false;
    reply(3);
    EXPECT_EQ(outcome(3), "null");
}

// A server whose supervisor gave up stays in the slot until a new start
// succeeds; every turn meanwhile tries the whole start again.
TEST_F(Chat, AFailedServerIsKeptUntilANewStartSucceeds) {
    install_model();
    prepare(1);
    ASSERT_EQ(outcome(1), "null");
    const auto first = *server_port();
    // Three crashes use up the two restarts.
    pid_t last = 0;
    for (int crash = 0; crash < 3; ++crash) {
        std::vector<pid_t> servers;
        for (int i = 0; i < 500; ++i) {
            servers = live_children();
            if (servers.size() == 1 && servers[0] != last) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(servers.size(), 1u) << "crash " << crash;
        last = servers[0];
        ASSERT_EQ(::kill(last, SIGKILL), 0);
    }
    auto failed = [&] {
        std::lock_guard l(session->engine_slot->lock);
        return session->engine_slot->slot.server && session->engine_slot->slot.server->failure().has_value();
    };
    for (int i = 0; i < 500 && !failed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(failed());

    fs::remove(models / "tiny.gguf");
    reply(2);
    EXPECT_EQ(outcome(2), "missing");
    EXPECT_TRUE(failed());  // kept: no start has succeeded

    install_model();
    reply(3);
    EXPECT_EQ(outcome(3), "null");
    EXPECT_EQ(records(3), abc);
    EXPECT_EQ(seam->count(), 2);
    EXPECT_FALSE(failed());
    EXPECT_NE(*server_port(), first);
}

// A server that cannot start: "startup"; the slot keeps the choice and no
// server, and the next turn tries the whole start again.
TEST_F(Chat, AServerThatCannotStartIsStartupAndTheNextTurnTriesAgain) {
    install_model();
    script("crash");
    prepare(1);
    EXPECT_EQ(outcome(1, 60s), "startup");
    {
        std::lock_guard l(session->engine_slot->lock);
        EXPECT_FALSE(session->engine_slot->slot.server);
        ASSERT_TRUE(session->engine_slot->slot.choice);
    }
    reply(2);
    EXPECT_EQ(outcome(2, 60s), "startup");
    script("tokens a b c");
    reply(3);
    EXPECT_EQ(outcome(3), "null");
    EXPECT_EQ(records(3), abc);
    EXPECT_EQ(seam->count(), 3);
}

TEST_F(Chat, ShutdownWithoutAServerReturnsAtOnce) {
    auto began = std::chrono::steady_clock::now();
    session->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST_F(Chat, ShutdownWaitsForAStartThenStopsItsServerAndKeepsTheChoice) {
    install_model();
    seam->set_hold(true);
    prepare(1);
    ASSERT_TRUE(seam->wait_starts(1));
    std::atomic<bool> done{false};
    std::thread exit_hook([&] {
        session->shutdown();
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done.load());
    seam->set_hold(false);
    exit_hook.join();
    EXPECT_EQ(outcome(1), "null");
    EXPECT_TRUE(live_children().empty());
    std::lock_guard l(session->engine_slot->lock);
    EXPECT_FALSE(session->engine_slot->slot.server);
    ASSERT_TRUE(session->engine_slot->slot.choice);
    EXPECT_EQ(session->engine_slot->slot.choice->entry.id, "tiny");
}

// Shut-down stops the reply before it waits for the engine slot: a turn whose
// server check waits for a start still in progress answers "stopped" while
// that start holds the slot, and shut-down itself waits for the start.
TEST_F(Chat, ShutdownStopsAReplyBeforeItWaitsForAStart) {
    prepare(1);  // the choice, without a model on disk yet
    ASSERT_EQ(outcome(1), "missing");
    install_model();
    seam->set_hold(true);
    reply(2);
    ASSERT_TRUE(seam->wait_starts(1));  // the turn's own start now holds the engine slot
    std::atomic<bool> done{false};
    std::thread exit_hook([&] {
        session->shutdown();
        done = true;
    });
    EXPECT_EQ(outcome(2, 10s), "stopped");
    EXPECT_FALSE(done.load());
    seam->set_hold(false);
    exit_hook.join();
    EXPECT_TRUE(live_children().empty());
    std::lock_guard l(session->engine_slot->lock);
    EXPECT_FALSE(session->engine_slot->slot.server);
}

TEST_F(Chat, ShutdownStopsAStreamingReply) {
    install_model();
    prepare(1);
    ASSERT_EQ(outcome(1), "null");
    script("hang");
    reply(2);
    for (int i = 0; i < 500 && streamed_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    session->shutdown();
    EXPECT_EQ(outcome(2, 5s), "stopped");
    EXPECT_TRUE(live_children().empty());
}

}  // namespace
}  // namespace ossilan::desktop::chat
