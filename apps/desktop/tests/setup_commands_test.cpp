// "inspect", "pull" and "transfer" through the real dispatcher with the real
// bodies: the engine folder of the build, a local HTTPS hub on 127.0.0.1 that
// serves a generated model file (and drops or paces connections on demand),
// and a hardware probe and free space that each test sets.
#include <utility>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <ossilan/fetch/download.h>

#include "answer_print.h"
#include "dispatch.h"
#include "malformed.h"
#include "setup/catalog.h"
#include "setup/download_lock.h"
#include "setup/transfer.h"
#include "setup_support.h"
#include "test_server.h"
#include "wiring.h"

namespace ossilan::desktop {
namespace {

using namespace test;
using namespace std::chrono_literals;
using nlohmann::json;
using fetch::testing::Reply;
using fetch::testing::Request;

// One mebibyte. The served model is 4 MiB, and the hub's stop_after points are counted in it.
constexpr std::uint64_t MiB = 1u << 20;

// Collects the answers of calls from any thread.
class Answers {
public:
    // Each answer is stored under the call's id, and any waiting thread is woken. A second answer
    // for the same id replaces the first, so each test picks distinct ids for its calls.
    webapp::Responder responder(int call) {
        return webapp::Responder([this, call](webapp::Answer a) {
            std::lock_guard l(lock_);
            answers_[call] = std::move(a);
            changed_.notify_all();
        });
    }
    // The answer of `call`, waiting up to 60 s for it.
    std::optional<webapp::Answer> wait(int call) {
        std::unique_lock l(lock_);
        // The predicate guards against spurious wakeups and answers that arrived before the wait
        // began. After 60 s the answer is still absent, and the caller gets nullopt.
        changed_.wait_for(l, 60s, [&] { return answers_.contains(call); });
        if (!answers_.contains(call)) return std::nullopt;
        return answers_[call];
    }
    bool answered(int call) {
        std::lock_guard l(lock_);
        return answers_.contains(call);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<int, webapp::Answer> answers_;
};

// An answer is an ok flag plus JSON text: a resolved command yields the text "null", and a
// rejection yields a JSON string holding one error word, such as "\"busy\"".
webapp::Answer resolved_null() { return {true, "null"}; }
webapp::Answer rejected(const std::string& word) { return {false, json(word).dump()}; }

class SetupCommands : public ::testing::Test {
protected:
    // The data folder must be set before any command reads it, and the served file must exist
    // before the hub answers. The handler numbers each request from 0 for the whole test. It reads
    // `answer` only under answer_lock, so set_answer can swap it while requests are running.
    SetupCommands() {
        saved_data_home_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        write_file(served, content);
        hub = std::make_unique<fetch::testing::TestServer>(cert, [this](const Request& r) {
            int n = requests_seen++;
            std::lock_guard l(answer_lock);
            return answer(r, n);
        });

        deps.catalog = {row, other};
        deps.program = fs::path(OSSILAN_TEST_BIN_DIR) / "ossilan";
        // The probe counts its calls so that tests can prove it was skipped. It throws while
        // probe_throws is set, and otherwise reports the fixture's current budget and adapters.
        deps.probe_hardware = [this] {
            ++probe_calls;
            if (probe_throws) throw std::runtime_error("probe failed");
            engine::HardwareReport report;
            report.budget_mib = budget;
            report.adapters = adapters;
            return report;
        };
        // With free_bytes empty, measuring free space fails with an IoError, which the commands
        // must turn into a rejection.
        deps.available_space = [this](const fs::path&) -> Result<std::uint64_t, fetch::IoError> {
            if (!free_bytes) return std::unexpected(fetch::IoError::make(fetch::IoErrorKind::Other, "no volume"));
            return *free_bytes;
        };
        // Sends the hub hosts to the local server, with the test CA file for its certificate.
        deps.routing = fetch::TestRouting{hub->connect_to(hosts), cert.ca_file};

        // The shared Transfer is registered before the AppHandle is made, so that commands reach
        // the same object the tests query through holds().
        states.manage(transfer_state);
        config.identifier = "app.ossilan.desktop";
        app = std::make_shared<webapp::AppHandle>(states, config);
        register_commands(commands, deps);
    }
    ~SetupCommands() override {
        // The paced, silent and dripping answers keep pull jobs waiting on the hub. Destroying the
        // hub ends those connections so the jobs can finish before XDG_DATA_HOME is restored.
        hub.reset();  // ends paced or dropped connections first
        if (saved_data_home_.empty()) ::unsetenv("XDG_DATA_HOME");
        else ::setenv("XDG_DATA_HOME", saved_data_home_.c_str(), 1);
    }

    // ---- calls ----
    int call(const std::string& name, json args) {
        // Ids count from 1 for the fixture. The tests that build their own Invoke use 200, 500 and
        // 1000 upward, which stay clear of these ids.
        int id = ++calls_;
        webapp::Invoke invoke{name, std::move(args), webapp::PageRef{link, 1}, answers.responder(id), app};
        EXPECT_TRUE(commands.dispatch(invoke)) << name;
        return id;
    }
    // A progress channel is named by the webapp prefix plus a number. records() reads the same
    // number back from the RecordingLink.
    static std::string channel(std::uint64_t id) { return std::string(webapp::channel_prefix) + std::to_string(id); }
    int pull(const std::string& id, std::uint64_t offset, std::uint64_t progress) {
        return call("pull", {{"id", id}, {"offset", offset}, {"progress", channel(progress)}});
    }
    int inspect(std::uint64_t progress) { return call("inspect", {{"progress", channel(progress)}}); }
    std::optional<webapp::Answer> action(json value) {
        return answers.wait(call("transfer", {{"action", std::move(value)}}));
    }
    webapp::Answer answer_of(int call_id) {
        auto a = answers.wait(call_id);
        EXPECT_TRUE(a) << "no answer within 60 s";
        // A missing answer becomes a rejection with a placeholder word, so the caller's comparison
        // fails instead of dereferencing an empty optional.
        return a.value_or(webapp::Answer{false, "\"<none>\""});
    }
    json report_of(int call_id) {
        auto a = answer_of(call_id);
        EXPECT_TRUE(a.ok) << a.json;
        // A rejected call yields a null json, so lookups on it fail as expectations and do not
        // crash the test.
        return a.ok ? json::parse(a.json) : json();
    }

    // ---- records ----
    std::vector<json> records(std::uint64_t progress) { return link->records(progress); }
    // Waits until a record satisfies `want`; gives it.
    json wait_record(std::uint64_t progress, const std::function<bool(const json&)>& want) {
        // Polls every 5 ms for up to 30 s and rescans all records from the start each time. It
        // therefore returns the earliest matching record, not the latest one.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& r : records(progress))
                if (want(r)) return r;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no such record on channel " << progress;
        return json();
    }
    static bool downloading_some(const json& r) { return r["phase"] == "downloading" && r["done"] > 0; }
    // Adjacent duplicates collapse, so a run of downloading records followed by a paused one reads
    // {"downloading", "paused"}. A phase that comes back after another phase appears again.
    std::vector<std::string> phases(std::uint64_t progress) {
        std::vector<std::string> out;
        for (const auto& r : records(progress))
            if (out.empty() || out.back() != r["phase"]) out.push_back(r["phase"]);
        return out;
    }

    // ---- the hub ----
    void set_answer(std::function<Reply(const Request&, int)> a) {
        std::lock_guard l(answer_lock);
        answer = std::move(a);
    }
    // A whole transfer takes 64 times `pace`: 64 pieces of 64 KiB.
    void pace_answers(std::chrono::milliseconds pace = 20ms) {
        set_answer([this, pace](const Request& r, int) {
            Reply reply = fetch::testing::serve_file_range(r, served);
            reply.pace = pace;
            return reply;
        });
    }
    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        // A request without a Range header shows as an empty string.
        for (const auto& r : hub->requests()) out.push_back(r.header("Range").value_or(""));
        return out;
    }

    // A partial download of `bytes` bytes of `content`, with its sidecar.
    void leave_partial(std::uint64_t bytes) {
        // The sidecar repeats the row's URL, digest and size, so the partial counts as this row's
        // download. Its size must equal the offset a later pull passes.
        fs::create_directories(models);
        write_file(part, content.substr(0, bytes));
        ASSERT_TRUE(fetch::write_sidecar(meta, fetch::Sidecar{row.url, row.sha256, row.bytes}));
    }

    TempDir data{"ossilan-data"};
    TempDir hub_files{"ossilan-hub"};
    // The served content and the row's digest and size all derive from this one string, so a
    // complete download verifies.
    const std::string content = model_bytes(4 * MiB);
    const fs::path served = hub_files / "tiny.gguf";
    const CatalogModel row{"tiny", "Tiny", "https://huggingface.co/test/tiny-GGUF/resolve/0123abc/tiny-Q4.gguf",
                           digest_of(content), content.size(), 64};
    // A second row that is never downloaded here.
    const CatalogModel other{"other", "Other", "https://huggingface.co/test/other/resolve/0123abc/other.gguf",
                             digest_of("other"), 5, 64};
    // The paths follow the data folder, the application identifier and the last segment of the
    // row's URL. The partial and its sidecar add .part and .part.meta.
    const fs::path models = data / "app.ossilan.desktop" / "models";
    const fs::path model_file = models / "tiny-Q4.gguf";
    const fs::path part = models / "tiny-Q4.gguf.part";
    const fs::path meta = models / "tiny-Q4.gguf.part.meta";

    // The hub host and the delivery hosts. The test certificate is issued for them, and routing
    // sends them to the local server.
    const std::vector<std::string> hosts = {"huggingface.co", "cdn-lfs.hf.co", "cas-bridge.xethub.hf.co"};
    fetch::testing::TestCertificate cert = fetch::testing::make_test_certificate(hub_files.path(), hosts);
    std::mutex answer_lock;
    // By default, every request is answered with the asked-for range of the served file.
    std::function<Reply(const Request&, int)> answer = [this](const Request& r, int) {
        return fetch::testing::serve_file_range(r, served);
    };
    std::atomic<int> requests_seen{0};
    std::unique_ptr<fetch::testing::TestServer> hub;

    // The defaults pass every check: a budget of 8192 covers the tiny row's need, and 1 TiB of
    // free space covers 4 MiB plus 256 MiB.
    std::optional<std::uint64_t> budget = 8192;
    std::vector<engine::GraphicsAdapter> adapters;
    std::atomic<bool> probe_throws{false};
    std::atomic<int> probe_calls{0};
    std::optional<std::uint64_t> free_bytes = std::uint64_t{1} << 40;  // 1 TiB

    CommandDeps deps;
    webapp::StateRegistry states;
    std::shared_ptr<Transfer> transfer_state = std::make_shared<Transfer>();
    webapp::ApplicationConfig config;
    std::shared_ptr<webapp::AppHandle> app;
    Commands commands;
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    Answers answers;

private:
    int calls_ = 0;
    std::string saved_data_home_;
};

// The real engine folder of the build: its manifest's names in order.
std::vector<std::string> real_components() {
    // nlohmann::json keeps object keys sorted, so the names come out in name order. This is the
    // order inspect is expected to report them in.
    auto manifest = json::parse(read_file(fs::path(OSSILAN_TEST_BIN_DIR) / "engine" / "components.json"));
    std::vector<std::string> names;
    for (const auto& [name, value] : manifest.items()) names.push_back(name);
    return names;
}

// ---- inspect ----

TEST_F(SetupCommands, InspectReportsTheRealEngineAndEveryRow) {
    engine::GraphicsAdapter gpu;
    gpu.adapter_name = "Test GPU";
    gpu.vram_free.mib = 6000;
    adapters = {gpu};
    // 10 MiB free is less than the roughly 260 MiB the tiny row still needs, but "other" is
    // already installed and so needs no space.
    free_bytes = 10 * MiB;
    leave_partial(1000);
    // "other" is installed: never blocked for space, even with little free.
    write_file(models / "other.gguf", "other");

    auto report = report_of(inspect(1));
    const auto names = real_components();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(report["engine"], true);
    EXPECT_EQ(report["components"], json(names));
    EXPECT_EQ(report["device"], "Test GPU");
    EXPECT_EQ(report["budget"], 8192);
    EXPECT_EQ(report["free"], 10 * MiB);
    ASSERT_EQ(report["models"].size(), 2u);
    const json& tiny = report["models"][0];
    EXPECT_EQ(tiny["id"], "tiny");
    EXPECT_EQ(tiny["need"], memory_need(row));
    EXPECT_EQ(tiny["installed"], false);
    EXPECT_EQ(tiny["partial"], 1000);
    EXPECT_EQ(tiny["blocked"], "space");  // 4 MiB - 1000 remaining + 256 MiB > 10 MiB
    const json& second = report["models"][1];
    EXPECT_EQ(second["id"], "other");
    EXPECT_EQ(second["installed"], true);
    EXPECT_EQ(second["partial"], 0);
    EXPECT_EQ(second["blocked"], nullptr);

    // One record per component, in name order, counting from 1.
    auto progress = records(1);
    // Inspect reports one progress record per component, with done counting 1..N against a total
    // of N.
    ASSERT_EQ(progress.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(progress[i], (json{{"file", names[i]}, {"done", i + 1}, {"total", names.size()}}));
    EXPECT_FALSE(fs::exists(model_file));  // inspect changes nothing
}

// A partial that already holds every byte leaves nothing to fetch, so with no free space it is
// still not blocked, but it is not yet installed either. A folder at other.gguf's path does not
// count as an installed model.
TEST_F(SetupCommands, InspectCountsTheCompletePartialAndOnlyAFileAsInstalled) {
    free_bytes = 0;
    leave_partial(content.size());                  // nothing left to download
    fs::create_directories(models / "other.gguf");  // a folder where the file belongs
    auto report = report_of(inspect(1));
    const json& tiny = report["models"][0];
    EXPECT_EQ(tiny["installed"], false);
    EXPECT_EQ(tiny["partial"], content.size());
    EXPECT_EQ(tiny["blocked"], nullptr);
    const json& second = report["models"][1];
    EXPECT_EQ(second["installed"], false);
    EXPECT_EQ(second["blocked"], "space");  // all 5 bytes still to come, no byte free
}

// An unknown budget blocks even the installed row. With no adapters, the device is reported as an
// empty string.
TEST_F(SetupCommands, InspectWithUnknownBudgetBlocksEveryModel) {
    budget = std::nullopt;
    write_file((fs::create_directories(models), models / "other.gguf"), "other");
    auto report = report_of(inspect(1));
    EXPECT_EQ(report["budget"], nullptr);
    EXPECT_EQ(report["device"], "");
    for (const auto& offer : report["models"]) EXPECT_EQ(offer["blocked"], "unknown") << offer["id"];
}

TEST_F(SetupCommands, InspectFailures) {
    // A row whose destination has no file name: its partial size cannot be read.
    CatalogModel nameless = other;
    // The URL's last segment is "..", which gives no file name, so the partial size of this row
    // cannot be looked up.
    nameless.url = "https://huggingface.co/test/..";
    struct Case {
        std::string name;
        std::function<void(CommandDeps&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"free space unmeasured", [this](CommandDeps&) { free_bytes = std::nullopt; }, "storage"},
        {"second row's partial unreadable", [&](CommandDeps& p) { p.catalog = {row, nameless}; }, "storage"},
        {"engine missing", [](CommandDeps& p) { p.program = fs::path("/nonexistent/ossilan"); }, "runtime"},
        {"job that cannot be joined", [this](CommandDeps&) { probe_throws = true; }, "unknown"},
    };
    // Each case edits a copy of deps and registers fresh commands with it, so the fixture's own
    // commands stay unchanged. The responder id is 1000 plus the case's index. The fixture members
    // that some cases change are reset after each case.
    for (const auto& c : cases) {
        CommandDeps changed = deps;
        c.change(changed);
        Commands fresh;
        register_commands(fresh, changed);
        webapp::Invoke invoke{"inspect", json{{"progress", channel(9)}}, webapp::PageRef{link, 1},
                              answers.responder(1000 + static_cast<int>(&c - cases)), app};
        ASSERT_TRUE(fresh.dispatch(invoke));
        EXPECT_EQ(answer_of(1000 + static_cast<int>(&c - cases)), rejected(c.error)) << c.name;
        free_bytes = std::uint64_t{1} << 40;
        probe_throws = false;
    }
}

TEST_F(SetupCommands, InspectStopsAtTheFirstBrokenComponentWithoutProbing) {
    EngineFolder folder;
    // The manifest lists c.so with the digest of "not c", but the file added holds "c". The check
    // therefore reports a.so and b.so and then fails on c.so as "runtime", never reaching
    // llama-server or the hardware probe.
    folder.write_manifest({{"a.so", folder.add("a.so", "a")},
                           {"b.so", folder.add("b.so", "b")},
                           {"c.so", digest_of("not c")},
                           {"llama-server", folder.add("llama-server", "server")}});
    folder.add("c.so", "c");
    CommandDeps changed = deps;
    changed.program = folder.program();
    Commands fresh;
    register_commands(fresh, changed);
    webapp::Invoke invoke{"inspect", json{{"progress", channel(4)}}, webapp::PageRef{link, 1}, answers.responder(1),
                          app};
    ASSERT_TRUE(fresh.dispatch(invoke));
    EXPECT_EQ(answer_of(1), rejected("runtime"));
    EXPECT_EQ(records(4), (std::vector<json>{{{"file", "a.so"}, {"done", 1}, {"total", 4}},
                                             {{"file", "b.so"}, {"done", 2}, {"total", 4}}}));
    EXPECT_EQ(probe_calls, 0);
}

// ---- pull ----

TEST_F(SetupCommands, PullEndToEnd) {
    ASSERT_FALSE(fs::exists(models));
    // Starts with no models folder, so pull creates it. A successful pull leaves only the final
    // file: the partial and its sidecar are removed, and the transfer slot is released.
    int p = pull("tiny", 0, 1);
    EXPECT_EQ(answer_of(p), resolved_null());
    EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(meta));
    EXPECT_FALSE(transfer_state->holds());

    auto got = records(1);
    ASSERT_GE(got.size(), 2u);
    // The first record is always at 0 bytes with no speed yet. Every record has exactly the phase,
    // done and speed keys, and the last one reports every byte verified.
    EXPECT_EQ(got.front(), (json{{"phase", "downloading"}, {"done", 0}, {"speed", nullptr}}));
    EXPECT_EQ(got.back()["phase"], "verifying");
    EXPECT_EQ(got.back()["done"], content.size());
    EXPECT_EQ(phases(1), (std::vector<std::string>{"downloading", "verifying"}));
    for (const auto& r : got) {
        EXPECT_EQ(r.size(), 3u);
        EXPECT_TRUE(r["speed"].is_null() || r["speed"].is_number()) << r;
    }
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-"});

    // Installed and unchanged: a second pull only verifies it.
    int again = pull("tiny", 0, 2);
    EXPECT_EQ(answer_of(again), resolved_null());
    EXPECT_EQ(requests_seen, 1);
    EXPECT_EQ(phases(2), (std::vector<std::string>{"downloading", "verifying"}));
}

TEST_F(SetupCommands, PauseShowsPausedAndResumeContinues) {
    pace_answers();
    int p = pull("tiny", 0, 1);
    wait_record(1, downloading_some);
    EXPECT_EQ(action("pause"), resolved_null());
    auto paused = wait_record(1, [](const json& r) { return r["phase"] == "paused"; });
    // The paused record's done lies strictly inside the file. After 300 ms the partial's size
    // still equals it, and the resumed request asks for the range from that byte.
    const std::uint64_t at = paused["done"];
    EXPECT_GT(at, 0u);
    EXPECT_LT(at, content.size());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(answers.answered(p));
    EXPECT_EQ(fs::file_size(part), at);  // nothing arrives while paused
    EXPECT_EQ(action("resume"), resolved_null());
    EXPECT_EQ(answer_of(p), resolved_null());
    EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
    EXPECT_EQ(phases(1), (std::vector<std::string>{"downloading", "paused", "downloading", "verifying"}));
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-", "bytes=" + std::to_string(at) + "-"}));
}

// The hub takes the request of a resumed download and never answers it; the
// user pauses meanwhile. The request runs to its read timeout, and the retry
// that follows the interruption waits for a resume: one "paused" record tells
// the page so. Resume then finishes the download; cancel ends it.
TEST_F(SetupCommands, APauseDuringARequestThatFailsShowsOncePausedAndWaits) {
    const std::uint64_t kept = 1 * MiB;
    std::uint64_t progress = 0;
    // The test runs twice, ending once in resume and once in cancel. `silent` is the request
    // number at the start of each round, so only that round's first request is left unanswered.
    for (bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resume" : "cancel");
        ++progress;
        fs::remove(model_file);
        leave_partial(kept);
        const int silent = requests_seen;
        set_answer([this, silent](const Request& r, int n) {
            if (n == silent) return Reply{.silent = true};
            return fetch::testing::serve_file_range(r, served);
        });
        int p = pull("tiny", kept, progress);
        while (requests_seen == silent) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(action("pause"), resolved_null());
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(answers.answered(p));
        // For that second, the page still sees only "downloading": the paused state shows only
        // after the request times out.
        EXPECT_EQ(phases(progress), std::vector<std::string>{"downloading"}) << "shown while the request waits";

        auto shown = wait_record(progress, [](const json& r) { return r["phase"] == "paused"; });
        EXPECT_EQ(shown, (json{{"phase", "paused"}, {"done", kept}, {"speed", nullptr}}));
        std::this_thread::sleep_for(300ms);
        // After the timeout, exactly one request has been made in this round, so the retry waits
        // for a resume rather than fetching while paused.
        EXPECT_EQ(requests_seen, silent + 1) << "asked for bytes while paused";
        EXPECT_FALSE(answers.answered(p));
        EXPECT_EQ(action(resume ? "resume" : "cancel"), resolved_null());
        if (resume) {
            EXPECT_EQ(answer_of(p), resolved_null());
            EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
            EXPECT_EQ(phases(progress), (std::vector<std::string>{"downloading", "paused", "downloading", "verifying"}));
            EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
        } else {
            EXPECT_EQ(answer_of(p), rejected("cancelled"));
            EXPECT_FALSE(fs::exists(part));
            EXPECT_FALSE(fs::exists(meta));
            EXPECT_EQ(requests_seen, silent + 1);
            EXPECT_EQ(phases(progress), (std::vector<std::string>{"downloading", "paused"}));
        }
        // In both endings there is exactly one "paused" record, even though both the pause and the
        // interruption passed through the paused state.
        int paused_records = 0;
        for (const auto& r : records(progress)) paused_records += r["phase"] == "paused";
        EXPECT_EQ(paused_records, 1);
    }
}

TEST_F(SetupCommands, CancelAnswersCancelledAndRemovesThePartialFiles) {
    pace_answers();
    int p = pull("tiny", 0, 1);
    wait_record(1, downloading_some);
    ASSERT_TRUE(fs::exists(part));
    // The action as an object with one member and a null value.
    EXPECT_EQ(action(json{{"cancel", nullptr}}), resolved_null());
    EXPECT_EQ(answer_of(p), rejected("cancelled"));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(meta));
    EXPECT_FALSE(fs::exists(model_file));
    EXPECT_FALSE(transfer_state->holds());
    // requests_seen stays at 1: no second attempt follows a cancel, and the answer is "cancelled",
    // not "interrupted".
    EXPECT_EQ(requests_seen, 1);  // no second attempt after a cancel
}

TEST_F(SetupCommands, BusyWhileOneRunsAndMissingBeforeIt) {
    pace_answers();
    int first = pull("tiny", 0, 1);
    wait_record(1, downloading_some);
    // While a download runs, a second pull of the same row is "busy" and writes no records. An
    // unknown id, or one that differs only in case, is "missing".
    EXPECT_EQ(answer_of(pull("tiny", 0, 2)), rejected("busy"));
    EXPECT_EQ(answer_of(pull("nope", 0, 3)), rejected("missing"));
    EXPECT_EQ(answer_of(pull("Tiny", 0, 3)), rejected("missing"));
    EXPECT_TRUE(records(2).empty());
    EXPECT_FALSE(answers.answered(first));
    // An action that is refused touches nothing: the first download goes on.
    auto refused = action("Cancel");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (webapp::Answer{false, json("invalid args `action` for command `transfer`: unknown variant "
                                                    "`Cancel`, expected one of `pause`, `resume`, `cancel`")
                                                   .dump()}));
    EXPECT_EQ(action(json{{"cancel", 1}})->json,
              json("invalid args `action` for command `transfer`: invalid type: integer `1`, expected unit").dump());
    // "resume" on a transfer that is running and not paused is accepted and has no effect.
    EXPECT_EQ(action("resume"), resolved_null());  // running, not paused: no change
    EXPECT_EQ(answer_of(first), resolved_null());
    EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
    // The slot is free again.
    EXPECT_EQ(answer_of(pull("tiny", 0, 4)), resolved_null());
}

TEST_F(SetupCommands, TransferWithNothingRunningAndRefusedForms) {
    // With no transfer running, each action, in string or object form, resolves with null.
    for (json a : {json("pause"), json("resume"), json("cancel"), json{{"pause", nullptr}}})
        EXPECT_EQ(action(a), resolved_null()) << a;
    const std::string prefix = "invalid args `action` for command `transfer`: ";
    // Each malformed argument form is refused with its own message, after the common prefix,
    // except a missing key, whose message is used alone.
    const std::pair<json, std::string> refused[] = {
        {json::object(), "command transfer missing required key action"},
        {json{{"action", nullptr}}, "invalid type: null, expected string or map"},
        {json{{"action", json::array()}}, "invalid type: sequence, expected string or map"},
        {json{{"action", json::object()}}, "invalid value: map, expected map with a single key"},
        {json{{"action", {{"stop", nullptr}}}}, "unknown variant `stop`, expected one of `pause`, `resume`, `cancel`"},
    };
    for (const auto& [args, text] : refused)
        EXPECT_EQ(answer_of(call("transfer", args)), (webapp::Answer{false, json(prefix + text).dump()})) << args;
}

TEST_F(SetupCommands, StaleOffsetIsChangedAndNothingIsFetched) {
    // The offset is checked before the budget and the free space: neither
    // can be known here.
    budget = std::nullopt;
    free_bytes = std::nullopt;
    EXPECT_EQ(answer_of(pull("tiny", 1000, 1)), rejected("changed")) << "no partial file";
    leave_partial(1000);
    // The offset must equal the partial's current size: 999, 1001, 0 and the full size all differ
    // from 1000. Nothing is fetched, no record is written, and the partial keeps its bytes.
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{999}, std::uint64_t{1001}, content.size()})
        EXPECT_EQ(answer_of(pull("tiny", offset, 1)), rejected("changed")) << offset;
    EXPECT_EQ(requests_seen, 0);
    EXPECT_TRUE(read_file(part) == content.substr(0, 1000));
    EXPECT_TRUE(records(1).empty());
    // The offset the page saw resumes the download.
    budget = 8192;
    free_bytes = std::uint64_t{1} << 40;
    EXPECT_EQ(answer_of(pull("tiny", 1000, 2)), resolved_null());
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
}

TEST_F(SetupCommands, OneDropIsRetriedTwoAreInterrupted) {
    std::vector<bool> lock_held;  // at each request, seen from another holder
    // The handler runs on the hub's thread and tries to take the models folder's lock at each
    // request. A failed try means the pull still holds the lock. The first answer stops after 1
    // MiB.
    set_answer([this, &lock_held](const Request& r, int n) {
        lock_held.push_back(!DownloadLock::try_take(models));
        Reply reply = fetch::testing::serve_file_range(r, served);
        if (n == 0) reply.stop_after = 1 * MiB;
        return reply;
    });
    EXPECT_EQ(answer_of(pull("tiny", 0, 1)), resolved_null());
    EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
    // Both entries are true, so the lock is kept from the first request through the retry, and it
    // is free only once the pull has ended.
    EXPECT_EQ(lock_held, (std::vector<bool>{true, true}));  // until the last attempt ends
    EXPECT_TRUE(DownloadLock::try_take(models));
    auto r = ranges();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "bytes=0-");
    // The retry does not restart at 0; it continues from the bytes already written.
    EXPECT_NE(r[1], "bytes=0-");
    // The interruption's pause is not shown; the retry's records follow.
    for (const auto& record : records(1)) EXPECT_NE(record["phase"], "paused");
    EXPECT_EQ(phases(1), (std::vector<std::string>{"downloading", "verifying"}));
}

TEST_F(SetupCommands, TwoDropsAreInterruptedWithThePartialKept) {
    set_answer([this](const Request& r, int n) {
        Reply reply = fetch::testing::serve_file_range(r, served);
        // Request n is cut after (n + 1) × 512 KiB: 512 KiB for the first and 1 MiB for the
        // second. Both drop, so after two requests the pull reports "interrupted".
        reply.stop_after = (n + 1) * MiB / 2;
        return reply;
    });
    EXPECT_EQ(answer_of(pull("tiny", 0, 1)), rejected("interrupted"));
    EXPECT_EQ(requests_seen, 2);
    ASSERT_TRUE(fs::exists(part));
    EXPECT_GT(fs::file_size(part), 0u);
    // The kept partial must be an exact prefix of the content, of whatever length arrived.
    EXPECT_TRUE(read_file(part) == content.substr(0, fs::file_size(part)));
    EXPECT_TRUE(fs::exists(meta));
    EXPECT_FALSE(fs::exists(model_file));
    EXPECT_FALSE(transfer_state->holds());
    for (const auto& record : records(1)) EXPECT_NE(record["phase"], "paused");
}

// The hub closes the connection right after the status line of a 206, before
// the head is complete. That is no answer but an interruption, so the partial
// download stays as it is and "pull" tries once more from it.
TEST_F(SetupCommands, AHeadCutOffIsAnInterruptionRetriedOnce) {
    // With one cut, the retry completes the download. With two cuts, both attempts ask for the
    // same range and the answer is "interrupted". requests_seen is reset each round so that n
    // counts from 0 again, and `before` slices off the ranges of the earlier round.
    for (int cuts : {1, 2}) {
        SCOPED_TRACE(cuts);
        requests_seen = 0;
        fs::remove(model_file);
        leave_partial(1000);
        const std::size_t before = hub->requests().size();
        set_answer([&](const Request& r, int n) {
            if (n >= cuts) return fetch::testing::serve_file_range(r, served);
            Reply reply;
            reply.status = 206;
            reply.cut_head = Reply::Cut::close_notify;
            return reply;
        });
        auto answer = answer_of(pull("tiny", 1000, cuts));
        auto asked = ranges();
        EXPECT_EQ(std::vector<std::string>(asked.begin() + before, asked.end()),
                  (std::vector<std::string>{"bytes=1000-", "bytes=1000-"}));
        if (cuts == 1) {
            EXPECT_EQ(answer, resolved_null());
            EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
        } else {
            EXPECT_EQ(answer, rejected("interrupted"));
            EXPECT_TRUE(read_file(part) == content.substr(0, 1000)) << "partial file changed";
            EXPECT_EQ(fetch::read_sidecar(meta).value(), (fetch::Sidecar{row.url, row.sha256, row.bytes}));
            EXPECT_FALSE(fs::exists(model_file));
        }
    }
}

// Answers that are no usable part of the file: "pull" keeps what it has. An
// answer refused as no answer is an interruption and gets its second attempt.
TEST_F(SetupCommands, AMalformedAnswerKeepsThePartialDownload) {
    using fetch::testing::Malformed;
    struct Case {
        Malformed answer;
        std::size_t requests;
    };
    // Every malformed answer ends as "interrupted" and leaves the partial and sidecar intact. The
    // count of requests shows which answers are retried: two_ranges is asked once, and each of the
    // others twice.
    const std::vector<Case> cases = {
        {Malformed::status_line_in_head, 2},
        {Malformed::gzip, 2},
        {Malformed::multipart, 2},
        {Malformed::two_ranges, 1},
        {Malformed::folded_gzip, 2},
        {Malformed::space_line_gzip, 2},
        {Malformed::hidden_range, 2},
        {Malformed::folded_chunked_gzip, 2},
        {Malformed::space_colon_gzip, 2},
        {Malformed::cr_before_gzip, 2},
        {Malformed::lone_cr_end, 2},
        {Malformed::folded_chunked, 2},
        {Malformed::continue_then_folded_gzip, 2},
        {Malformed::vertical_tab_gzip, 2},
    };
    std::uint64_t progress = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fetch::testing::name_of(c.answer));
        leave_partial(1000);
        const std::size_t before = hub->requests().size();
        set_answer([&](const Request&, int) { return fetch::testing::malformed_answer(c.answer, content, 1000); });
        EXPECT_EQ(answer_of(pull("tiny", 1000, ++progress)), rejected("interrupted"));
        EXPECT_EQ(hub->requests().size() - before, c.requests);
        EXPECT_TRUE(read_file(part) == content.substr(0, 1000)) << "partial file changed";
        EXPECT_EQ(fetch::read_sidecar(meta).value(), (fetch::Sidecar{row.url, row.sha256, row.bytes}));
        EXPECT_FALSE(fs::exists(model_file));
    }
}

TEST_F(SetupCommands, CancelAsTheFirstAttemptEndsInterruptedIsNotRetried) {
    // The hub sends 64 KiB, waits a second, then drops the connection: the
    // cancel comes while the download waits in its last read, so the attempt
    // ends as an interruption with the control already cancelled.
    set_answer([this](const Request& r, int) {
        Reply reply = fetch::testing::serve_file_range(r, served);
        reply.stop_after = 65536;
        reply.pace = 1000ms;
        return reply;
    });
    int p = pull("tiny", 0, 1);
    while (requests_seen == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(action("cancel"), resolved_null());
    // Because the attempt ended with an interruption, the answer is "interrupted" with one request
    // and no retry. The 65536 bytes received stay in the partial.
    EXPECT_EQ(answer_of(p), rejected("interrupted"));
    EXPECT_EQ(requests_seen, 1);
    EXPECT_EQ(fs::file_size(part), 65536u);  // kept, as after any interruption
}

// The hub sends a status line and then a header line every second, never
// ending the head. A cancel made meanwhile cannot end the request, but the
// request cannot outlast the 30 s a transfer may go without progress: the
// pull then answers "cancelled", removes the partial files and asks no more.
TEST_F(SetupCommands, CancelWhileTheHubDripsItsHeadIsAnsweredWhenTheWaitEnds) {
    // The head never completes, so the cancel cannot end the request. The pull answers only after
    // the stall limit.
    set_answer([](const Request&, int) {
        Reply reply;
        reply.status = 206;
        reply.drip_head = 1000ms;
        return reply;
    });
    leave_partial(1000);
    const auto t0 = std::chrono::steady_clock::now();
    int p = pull("tiny", 1000, 1);
    while (requests_seen == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(action("cancel"), resolved_null());
    while (!answers.answered(p) && std::chrono::steady_clock::now() - t0 < 45s) std::this_thread::sleep_for(20ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!answers.answered(p)) {
        ADD_FAILURE() << "no answer after 45 s";
        hub.reset();  // ends the head so the job can finish
    }
    EXPECT_EQ(answer_of(p), rejected("cancelled"));
    // The answer must not come before the stall limit has passed since the pull started.
    EXPECT_GE(took, fetch::stall_limit);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(meta));
    EXPECT_FALSE(fs::exists(model_file));
    EXPECT_EQ(requests_seen, 1);
}

TEST_F(SetupCommands, MemorySpaceAndUnknownBeforeAnythingIsFetched) {
    const std::uint64_t need = memory_need(row);
    // With no partial, the whole content is still to come, so enough space is the content size
    // plus 256 MiB.
    const std::uint64_t enough = content.size() + 256 * MiB;
    struct Case {
        std::string name;
        std::optional<std::uint64_t> budget;
        std::uint64_t free;
        std::string error;
    };
    const Case cases[] = {
        {"unknown budget", std::nullopt, enough, "unknown"},
        {"budget one below the need", need - 1, enough, "memory"},
        {"memory before space", need - 1, 0, "memory"},
        {"one byte short of 256 MiB to spare", need, enough - 1, "space"},
        {"no free byte", need, 0, "space"},
    };
    for (const auto& c : cases) {
        budget = c.budget;
        free_bytes = c.free;
        EXPECT_EQ(answer_of(pull("tiny", 0, 1)), rejected(c.error)) << c.name;
    }
    EXPECT_EQ(requests_seen, 0);
    // The checks run before anything is written, so a refused pull leaves no models folder and no
    // request.
    EXPECT_FALSE(fs::exists(models));  // nothing created before the checks pass
    EXPECT_TRUE(records(1).empty());

    // The boundaries pass: budget equal to the need, exactly 256 MiB to spare.
    budget = need;
    free_bytes = enough;
    EXPECT_EQ(answer_of(pull("tiny", 0, 2)), resolved_null());
    EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
}

TEST_F(SetupCommands, CompletePartialIsOnlyVerifiedWhateverTheFreeSpace) {
    leave_partial(content.size());
    free_bytes = 0;
    budget = std::nullopt;
    // A complete partial needs no bytes and no space, but an unknown budget still refuses it. With
    // a budget, only verification runs and no request is made.
    EXPECT_EQ(answer_of(pull("tiny", content.size(), 1)), rejected("unknown"));
    budget = 8192;
    EXPECT_EQ(answer_of(pull("tiny", content.size(), 1)), resolved_null());
    EXPECT_EQ(requests_seen, 0);
    EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
    EXPECT_EQ(phases(1), std::vector<std::string>{"verifying"});
}

TEST_F(SetupCommands, DigestThatDiffersIsFingerprint) {
    std::string wrong = content;
    // Flipping one bit keeps the size but changes the digest, so the download completes and then
    // fails verification.
    wrong[12345] ^= 1;
    set_answer([wrong](const Request& r, int) { return fetch::testing::serve_range(r, wrong); });
    EXPECT_EQ(answer_of(pull("tiny", 0, 1)), rejected("fingerprint"));
    // After a "fingerprint" failure, neither the final file nor the partial remains.
    EXPECT_FALSE(fs::exists(model_file));
    EXPECT_FALSE(fs::exists(part));

    // An installed file that differs, without partial files.
    write_file(model_file, wrong);
    // An already installed file with the wrong digest is reported but left as it is.
    EXPECT_EQ(answer_of(pull("tiny", 0, 2)), rejected("fingerprint"));
    EXPECT_TRUE(read_file(model_file) == wrong);
}

TEST_F(SetupCommands, OnlyAnInterruptionGetsASecondAttempt) {
    std::string wrong = content;
    wrong[12345] ^= 1;
    struct Case {
        std::string name;
        std::function<Reply(const Request&)> answer;
        std::string error;
    };
    // A 503 ends as "interrupted" and a bad digest as "fingerprint". In both cases requests_seen
    // stays at 1, so neither gets a second request.
    const Case cases[] = {
        {"status 503", [](const Request&) { return Reply{.status = 503, .body = "busy"}; }, "interrupted"},
        {"digest that differs", [wrong](const Request& r) { return fetch::testing::serve_range(r, wrong); },
         "fingerprint"},
    };
    for (const auto& c : cases) {
        set_answer([&c](const Request& r, int) { return c.answer(r); });
        requests_seen = 0;
        EXPECT_EQ(answer_of(pull("tiny", 0, 1)), rejected(c.error)) << c.name;
        EXPECT_EQ(requests_seen, 1) << c.name;
    }
}

// Two copies of the program pulling into one models folder: each has its own
// `Transfer`, so only the download lock keeps them apart.
TEST_F(SetupCommands, SecondCopyPullingAtOnceIsBusyAndTouchesNothing) {
    pace_answers();
    int first = pull("tiny", 0, 1);
    wait_record(1, downloading_some);
    // Paused, the partial keeps the size the second copy's page reads.
    EXPECT_EQ(action("pause"), resolved_null());
    const std::uint64_t at = wait_record(1, [](const json& r) { return r["phase"] == "paused"; })["done"];
    const std::string sidecar = read_file(meta);

    // The second copy has its own state registry, Transfer and app handle but the same deps, and
    // so the same models folder. Its pull is refused as "busy" without touching the partial, the
    // sidecar or the hub.
    webapp::StateRegistry second_states;
    auto second_transfer = std::make_shared<Transfer>();
    second_states.manage(second_transfer);
    auto second_app = std::make_shared<webapp::AppHandle>(second_states, config);
    Commands second;
    register_commands(second, deps);
    webapp::Invoke invoke{"pull", json{{"id", "tiny"}, {"offset", at}, {"progress", channel(2)}},
                          webapp::PageRef{link, 1}, answers.responder(200), second_app};
    ASSERT_TRUE(second.dispatch(invoke));
    EXPECT_EQ(answer_of(200), rejected("busy"));
    EXPECT_FALSE(answers.answered(first));
    EXPECT_TRUE(records(2).empty());
    EXPECT_EQ(fs::file_size(part), at);
    EXPECT_EQ(read_file(meta), sidecar);
    EXPECT_EQ(requests_seen, 1);
    EXPECT_FALSE(second_transfer->holds());

    EXPECT_EQ(action("resume"), resolved_null());
    EXPECT_EQ(answer_of(first), resolved_null());
    EXPECT_TRUE(read_file(model_file) == content) << "model file differs";
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(SetupCommands, BrokenEngineIsRuntimeAndAJobThatThrowsIsInterrupted) {
    CommandDeps broken = deps;
    broken.program = fs::path("/nonexistent/ossilan");
    Commands fresh;
    register_commands(fresh, broken);
    webapp::Invoke invoke{"pull", json{{"id", "tiny"}, {"offset", 0}, {"progress", channel(1)}},
                          webapp::PageRef{link, 1}, answers.responder(500), app};
    ASSERT_TRUE(fresh.dispatch(invoke));
    // A program path with no engine is rejected as "runtime", and the slot stays empty.
    EXPECT_EQ(answer_of(500), rejected("runtime"));
    EXPECT_FALSE(transfer_state->holds());

    probe_throws = true;
    // A probe that throws inside the job makes the pull "interrupted" and still frees the slot, so
    // the next pull succeeds.
    EXPECT_EQ(answer_of(pull("tiny", 0, 2)), rejected("interrupted"));
    EXPECT_FALSE(transfer_state->holds());  // emptied after a job that failed too
    probe_throws = false;
    EXPECT_EQ(answer_of(pull("tiny", 0, 3)), resolved_null());
}

TEST_F(SetupCommands, InspectDuringAPullReportsAGrowingPartial) {
    pace_answers(50ms);  // about 3 s: room for two calls well apart
    int p = pull("tiny", 0, 1);
    wait_record(1, downloading_some);
    // Two inspects taken 400 ms apart during a paced pull must see the partial grow, and both must
    // stay short of the full size.
    std::uint64_t first = report_of(inspect(2))["models"][0]["partial"];
    std::this_thread::sleep_for(400ms);
    std::uint64_t second = report_of(inspect(3))["models"][0]["partial"];
    EXPECT_GT(first, 0u);
    EXPECT_GT(second, first);
    EXPECT_LT(second, content.size());
    EXPECT_EQ(action("cancel"), resolved_null());
    EXPECT_EQ(answer_of(p), rejected("cancelled"));
}

}  // namespace
}  // namespace ossilan::desktop
