// The dispatcher with test command bodies: names, argument readers and their
// rejection texts, inline and task commands, join failures and the answer
// convention.
#include <utility>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "answer_print.h"
#include "dispatch.h"

namespace ossilan::desktop {
namespace {

using webapp::Answer;
using webapp::Bytes;
using webapp::Channel;
using webapp::Payload;

// States standing in for Transfer and Session.
struct TestTransfer {
    std::atomic<int> actions{0};
};
struct TestSession {
    std::atomic<int> stops{0};
};
enum class TestAction { Pause, Resume, Cancel };

// Any other value, strings and non-strings alike, is rejected with its JSON text. For example
// "stop" dumps with its quotes and gives `unknown variant "stop", expected one of ...`.
Result<TestAction, std::string> test_parse_action(const json& v) {
    if (v == "pause") return TestAction::Pause;
    if (v == "resume") return TestAction::Resume;
    if (v == "cancel") return TestAction::Cancel;
    return std::unexpected("unknown variant " + v.dump() + ", expected one of `pause`, `resume`, `cancel`");
}

Result<std::vector<std::string>, std::string> test_read_messages(const json& v) {
    // A non-array is described by describe_json: the string "hi" gives `invalid type: string "hi",
    // expected a sequence`.
    if (!v.is_array()) return std::unexpected("invalid type: " + describe_json(v) + ", expected a sequence");
    std::vector<std::string> out;
    // Each element is kept as its JSON text; the reply body only uses how many there are.
    for (const auto& m : v) out.push_back(m.dump());
    return out;
}

class FakeLink final : public webapp::PageLink {
public:
    std::atomic<std::uint64_t> current{1};
    std::mutex lock;
    std::vector<std::string> records;
    // Only generation 1 is alive at first, matching the PageRef built in call(); the "closed" mode
    // sets current to 99, so that page stops being alive.
    bool alive(std::uint64_t g) const override { return g == current.load(); }
    void post(std::uint64_t, std::uint64_t, std::string json) override {
        // Posts can come from task threads, so records is only touched under the lock.
        std::lock_guard l(lock);
        records.push_back(std::move(json));
    }
};

// Collects answers from any thread; counts how often each call was answered.
class Answers {
public:
    webapp::Responder responder(int call) {
        // Each call id gets its own responder. The lambda captures this, so every responder must
        // finish before the Answers object is destroyed.
        return webapp::Responder([this, call](Answer a) {
            std::lock_guard l(lock_);
            answers_.emplace_back(call, std::move(a));
            changed_.notify_all();
        });
    }
    // The answer of `call`, waiting up to 10 s for it.
    std::optional<Answer> wait(int call) {
        std::unique_lock l(lock_);
        // The predicate guards against spurious wake-ups. After 10 s without an answer, find
        // returns null and wait gives nullopt, which equals no expected Answer, so the test fails
        // instead of hanging.
        changed_.wait_for(l, std::chrono::seconds(10), [&] { return find(call) != nullptr; });
        auto* a = find(call);
        // A copy is returned because answers_ may reallocate when other threads add answers after
        // the lock is released.
        return a ? std::optional<Answer>(*a) : std::nullopt;
    }
    int count(int call) {
        std::lock_guard l(lock_);
        int n = 0;
        // The bool adds as 0 or 1, so the count shows whether a call was answered once or more
        // than once.
        for (auto& [c, a] : answers_) n += c == call;
        return n;
    }

private:
    // Returns the first answer of call. Callers must hold lock_.
    Answer* find(int call) {
        for (auto& [c, a] : answers_)
            if (c == call) return &a;
        return nullptr;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<int, Answer>> answers_;
};

// resolved(json()) is the answer {true, "null"}.
Answer resolved(const json& v) { return {true, v.dump()}; }
// The text is JSON-encoded, so rejected("missing") carries "\"missing\"", quotes included.
Answer rejected(const std::string& text) { return {false, json(text).dump()}; }

class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        // Both states are registered before the AppHandle is built over the registry; the
        // state-taking commands get them from there, as the extra-keys test checks by pointer.
        states.manage(transfer);
        states.manage(session);
        app = std::make_shared<webapp::AppHandle>(states, config);
    }

    // Registers bodies that report what they received. The body of each task
    // command answers by "mode" in its id or channel-less arguments.
    void register_all() {
        commands.on_inspect([this](webapp::AppHandle&, Channel progress) -> Task {
            return task_body("inspect", std::move(progress));
        });
        // The state reference and offset are kept, so tests can check what the dispatcher passed
        // in.
        commands.on_pull<TestTransfer>([this](webapp::AppHandle&, TestTransfer& t, std::string id,
                                              std::uint64_t offset, Channel progress) -> Task {
            seen_transfer = &t;
            seen_offset = offset;
            return task_body(id, std::move(progress));
        });
        // The action is parsed by test_parse_action, and the inline body counts the action and
        // records the thread it ran on.
        commands.on_transfer<TestTransfer, TestAction>(
            test_parse_action, [this](TestTransfer& t, TestAction) {
                ++t.actions;
                inline_thread = std::this_thread::get_id();
            });
        commands.on_prepare<TestSession>(
            [this](webapp::AppHandle&, std::string id, TestSession& s) -> Task {
                seen_session = &s;
                return task_body(id, std::nullopt);
            });
        // An empty message list resolves with null through "ok"; any other list streams three
        // records on the tokens channel.
        commands.on_reply<TestSession, std::vector<std::string>>(
            test_read_messages,
            [this](TestSession&, std::vector<std::string> messages, Channel tokens) -> Task {
                seen_messages = messages.size();
                return task_body(messages.empty() ? "ok" : "records", std::move(tokens));
            });
        commands.on_stop<TestSession>([this](TestSession& s) {
            ++s.stops;
            inline_thread = std::this_thread::get_id();
        });
    }

    // What a body does, by `mode`: "ok" resolves null, "missing" answers that
    // name, "throw-job" awaits a job that throws, "throw" throws itself,
    // "records" sends three records then answers, "wait" waits for a second
    // waiting task, "gate" awaits a job that waits for the gate, "closed"
    // reports a closed channel.
    Task task_body(std::string mode, std::optional<Channel> channel) {
        // Counts every body that starts, so the rejection test can prove that no body ran for bad
        // arguments.
        ++bodies_run;
        // A Failure carrying Missing is answered as rejected("missing").
        if (mode == "missing") co_return std::unexpected(Failure{ErrorName::Missing});
        // Throws from inside the body itself, not from a job; the answer depends on the command,
        // as TaskFailuresBecomeErrorNames shows.
        if (mode == "throw") throw std::runtime_error("body failed");
        if (mode == "throw-job") {
            // The job throws on the blocking thread, so joined carries an error, which is passed
            // on wrapped in a Failure.
            auto job = []() -> int { throw std::runtime_error("job failed"); };
            auto joined = co_await webapp::spawn_blocking(job);
            if (!joined) co_return std::unexpected(Failure{joined.error()});
            co_return nlohmann::ordered_json(*joined);
        }
        if (mode == "records") {
            for (int i = 0; i < 3; ++i) {
                // ordered_json keeps insertion order, so each record is posted as
                // {"text":...,"index":...,"done":...}, exactly the text the reply test compares.
                nlohmann::ordered_json record{{"text", "t" + std::to_string(i)}, {"index", i}, {"done", i == 2}};
                // A failed send means the page is gone, answered as "closed".
                if (!channel->send(record)) co_return std::unexpected(Failure{ErrorName::Closed});
            }
            co_return nlohmann::ordered_json();
        }
        if (mode == "wait") {
            // Each job counts itself in, then polls every 10 ms, at most 500 times (about 5 s),
            // until two jobs are counted. It returns 2 only if both jobs were running at the same
            // time.
            auto job = [this] {
                ++waiting;
                for (int i = 0; i < 500 && waiting.load() < 2; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return waiting.load();
            };
            auto joined = co_await webapp::spawn_blocking(job);
            if (!joined) co_return std::unexpected(Failure{joined.error()});
            co_return nlohmann::ordered_json{{"waiting", *joined}};
        }
        if (mode == "gate") {
            // Records the thread that started the body, so the test can tell a body run on the
            // caller from one handed to the runtime.
            body_thread = std::this_thread::get_id();
            auto job = [this] {
                gate.wait();
                return 0;
            };
            auto joined = co_await webapp::spawn_blocking(job);
            // Set only after the job has joined, so it stays false while the gate is closed.
            body_ended = true;
            if (!joined) co_return std::unexpected(Failure{joined.error()});
            co_return nlohmann::ordered_json();
        }
        if (mode == "closed") {
            // Moving current from 1 to 99 makes the generation-1 page dead, so the send below
            // returns false.
            link->current = 99;  // the page went away
            if (!channel->send(nlohmann::ordered_json{{"late", true}}))
                co_return std::unexpected(Failure{ErrorName::Closed});
            co_return nlohmann::ordered_json("sent");
        }
        co_return nlohmann::ordered_json();
    }

    // Dispatches one call; gives whether it was handled. Unhandled calls are
    // rejected here the way the framework does.
    bool call(int id, std::string name, Payload args) {
        // Generation 1 matches FakeLink's starting current value, so channels start out alive.
        webapp::Invoke invoke{std::move(name), std::move(args), webapp::PageRef{link, 1},
                              answers.responder(id), app};
        bool handled = dispatch_command(commands, invoke);
        // Rejected here only when dispatch_command declines the name, giving "Command <name> not
        // found".
        if (!handled) invoke.responder.reject_text(webapp::command_not_found(invoke.name));
        return handled;
    }

    webapp::StateRegistry states;
    webapp::ApplicationConfig config;
    std::shared_ptr<TestTransfer> transfer = std::make_shared<TestTransfer>();
    std::shared_ptr<TestSession> session = std::make_shared<TestSession>();
    std::shared_ptr<webapp::AppHandle> app;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    Commands commands;
    Answers answers;
    std::atomic<int> bodies_run{0};
    std::atomic<int> waiting{0};
    TestTransfer* seen_transfer = nullptr;
    TestSession* seen_session = nullptr;
    std::uint64_t seen_offset = 0;
    std::size_t seen_messages = 0;
    std::thread::id inline_thread;
    // The gate that "gate" bodies wait on. It opens by itself after 2 s, so a
    // dispatcher that waited for a body would show up as a failure, not a hang.
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        void wait() {
            std::unique_lock l(lock);
            // The result of wait_for is ignored: after 2 s the job returns whether or not the gate
            // was opened.
            opened.wait_for(l, std::chrono::seconds(2), [this] { return open; });
        }
        void set(bool now_open) {
            std::lock_guard l(lock);
            // set(false) closes the gate again between cases.
            open = now_open;
            opened.notify_all();
        }
    } gate;
    std::atomic<bool> body_ended{false};
    std::thread::id body_thread;
};

// A channel value in the `__CHANNEL__:ID` form, with id 1.
const json channel_ref = "__CHANNEL__:1";

TEST_F(Dispatch, WithoutBodiesEveryCommandIsNotFound) {
    int id = 0;
    // With nothing registered, the dispatcher declines every known command name, and call()
    // rejects each one as not found.
    for (CommandName c : all_commands) {
        std::string name(command_text(c));
        EXPECT_FALSE(call(++id, name, json::object())) << name;
        EXPECT_EQ(answers.wait(id), rejected("Command " + name + " not found"));
    }
}

TEST_F(Dispatch, NamesMatchByteForByte) {
    register_all();
    // Only the exact bytes match. The five-character "stop\0" keeps its NUL and differs from
    // "stop", and the empty name is declined too.
    const std::pair<std::string, bool> cases[] = {
        {"stop", true},           {"Stop", false},    {"STOP", false},
        {"stop ", false},         {" stop", false},   {"sto", false},
        {"stopp", false},         {std::string("stop\0", 5), false},
        {"transfer", true},       {"Transfer", false}, {"", false},
    };
    int id = 0;
    for (const auto& [name, known] : cases) {
        EXPECT_EQ(call(++id, name, json::object()), known) << name;
        auto a = answers.wait(id);
        ASSERT_TRUE(a) << name;
        // Known names are only required to be answered, since "transfer" without an action is
        // rejected by its argument reader.
        if (!known) {
            EXPECT_EQ(*a, rejected("Command " + name + " not found"));
        }
    }
}

TEST_F(Dispatch, ErrorNamesAreTheFixedWords) {
    const char* words[] = {"busy", "missing", "storage", "fingerprint", "startup", "stopped",
                           "context", "connection", "empty", "closed", "runtime", "changed",
                           "unknown", "memory", "space", "cancelled", "interrupted"};
    // The loop relies on the enum values running from 0 up to Interrupted in the same order as
    // words.
    for (int i = 0; i <= static_cast<int>(ErrorName::Interrupted); ++i)
        EXPECT_EQ(error_name(static_cast<ErrorName>(i)), words[i]);
}

TEST_F(Dispatch, JoinFailureNames) {
    const std::pair<CommandName, std::optional<ErrorName>> table[] = {
        {CommandName::Inspect, ErrorName::Unknown},   {CommandName::Pull, ErrorName::Interrupted},
        {CommandName::Transfer, std::nullopt},        {CommandName::Prepare, ErrorName::Startup},
        {CommandName::Reply, ErrorName::Startup},     {CommandName::Stop, std::nullopt},
    };
    // The inline commands "transfer" and "stop" have no join failure name.
    for (auto [c, join] : table) EXPECT_EQ(join_failure_name(c), join) << command_text(c);
}

// Through the dispatcher: the four task commands hand their bodies to the
// runtime and return at once; "transfer" and "stop" run theirs on the
// calling thread and have answered when the dispatcher returns.
TEST_F(Dispatch, TasksReturnBeforeTheirBodiesEndAndInlineCommandsRunOnTheCaller) {
    auto on_caller = [this] {
        // The inline bodies record the calling thread and end at once, unlike the gated task
        // bodies.
        body_thread = std::this_thread::get_id();
        body_ended = true;
    };
    commands.on_inspect([this](webapp::AppHandle&, Channel) -> Task { return task_body("gate", std::nullopt); });
    commands.on_pull<TestTransfer>([this](webapp::AppHandle&, TestTransfer&, std::string, std::uint64_t,
                                          Channel) -> Task { return task_body("gate", std::nullopt); });
    commands.on_transfer<TestTransfer, TestAction>(test_parse_action,
                                                   [on_caller](TestTransfer&, TestAction) { on_caller(); });
    commands.on_prepare<TestSession>(
        [this](webapp::AppHandle&, std::string, TestSession&) -> Task { return task_body("gate", std::nullopt); });
    commands.on_reply<TestSession, std::vector<std::string>>(
        test_read_messages,
        [this](TestSession&, std::vector<std::string>, Channel) -> Task { return task_body("gate", std::nullopt); });
    commands.on_stop<TestSession>([on_caller](TestSession&) { on_caller(); });

    struct Case {
        const char* command;
        json args;
        bool on_the_caller;
    };
    const Case cases[] = {
        {"inspect", json{{"progress", channel_ref}}, false},
        {"pull", json{{"id", "compact"}, {"offset", 0}, {"progress", channel_ref}}, false},
        {"transfer", json{{"action", "pause"}}, true},
        {"prepare", json{{"id", "compact"}}, false},
        {"reply", json{{"messages", json::array()}, {"tokens", channel_ref}}, false},
        {"stop", json::object(), true},
    };
    int id = 0;
    for (const auto& c : cases) {
        // Each case starts with the gate closed and the flags cleared.
        gate.set(false);
        body_ended = false;
        body_thread = {};
        ASSERT_TRUE(call(++id, c.command, c.args)) << c.command;
        // Sampled before the gate opens. A task body is still blocked in its job, so it has not
        // ended and has no answer; an inline body has already ended and been answered.
        const bool ended_at_return = body_ended;
        const int answers_at_return = answers.count(id);
        // Opening the gate lets the blocked jobs finish, so every case then resolves with null.
        gate.set(true);
        EXPECT_EQ(answers.wait(id), resolved(json())) << c.command;
        EXPECT_EQ(ended_at_return, c.on_the_caller) << c.command;
        EXPECT_EQ(answers_at_return, c.on_the_caller ? 1 : 0) << c.command;
        EXPECT_EQ(body_thread == std::this_thread::get_id(), c.on_the_caller) << c.command;
    }
}

struct Rejection {
    const char* command;
    Payload args;
    std::string text;
};

TEST_F(Dispatch, ArgumentRejectionsAndNoBodyRuns) {
    register_all();
    const auto bytes = Payload(Bytes{1, 2, 3});
    // Each case pairs arguments with the exact rejection text expected for them.
    const Rejection cases[] = {
        // missing key, or arguments that are not an object
        {"prepare", json::object(), "invalid args `id` for command `prepare`: command prepare missing required key id"},
        {"prepare", json::array(), "invalid args `id` for command `prepare`: command prepare missing required key id"},
        {"prepare", json("id"), "invalid args `id` for command `prepare`: command prepare missing required key id"},
        // mistyped "id"
        {"prepare", json{{"id", 7}}, "invalid args `id` for command `prepare`: invalid type: integer `7`, expected a string"},
        {"prepare", json{{"id", nullptr}}, "invalid args `id` for command `prepare`: invalid type: null, expected a string"},
        {"prepare", json{{"id", json::array()}}, "invalid args `id` for command `prepare`: invalid type: sequence, expected a string"},
        // bytes instead of an argument object
        {"prepare", bytes, "invalid args `id` for command `prepare`: command prepare expected a value for key id but the IPC call used a bytes payload"},
        {"inspect", bytes, "invalid args `progress` for command `inspect`: command inspect expected a value for key progress but the IPC call used a bytes payload"},
        // "offset"
        {"pull", json{{"id", "compact"}, {"offset", -1}, {"progress", channel_ref}}, "invalid args `offset` for command `pull`: invalid value: integer `-1`, expected u64"},
        {"pull", json::parse(R"({"id":"compact","offset":1.5,"progress":"__CHANNEL__:1"})"), "invalid args `offset` for command `pull`: invalid type: floating point `1.5`, expected u64"},
        {"pull", json::parse(R"({"id":"compact","offset":5.0,"progress":"__CHANNEL__:1"})"), "invalid args `offset` for command `pull`: invalid type: floating point `5.0`, expected u64"},
        {"pull", json::parse(R"({"id":"compact","offset":5e0,"progress":"__CHANNEL__:1"})"), "invalid args `offset` for command `pull`: invalid type: floating point `5.0`, expected u64"},
        {"pull", json{{"id", "compact"}, {"offset", "5"}, {"progress", channel_ref}}, "invalid args `offset` for command `pull`: invalid type: string \"5\", expected u64"},
        {"pull", json::parse(R"({"id":"compact","offset":18446744073709551616,"progress":"__CHANNEL__:1"})"), "invalid args `offset` for command `pull`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"pull", json{{"id", "compact"}, {"progress", channel_ref}}, "invalid args `offset` for command `pull`: command pull missing required key offset"},
        // keys are read in the table's order: "id", "offset", "progress"; "messages", "tokens"
        {"pull", json{{"offset", -1}}, "invalid args `id` for command `pull`: command pull missing required key id"},
        {"pull", json{{"id", "compact"}, {"offset", -1}, {"progress", "x"}}, "invalid args `offset` for command `pull`: invalid value: integer `-1`, expected u64"},
        {"pull", json{{"id", "compact"}, {"progress", "x"}}, "invalid args `offset` for command `pull`: command pull missing required key offset"},
        {"reply", json{{"messages", "hi"}, {"tokens", 3}}, "invalid args `messages` for command `reply`: invalid type: string \"hi\", expected a sequence"},
        {"reply", json{{"tokens", 3}}, "invalid args `messages` for command `reply`: command reply missing required key messages"},
        // channels
        {"pull", json{{"id", "compact"}, {"offset", 0}, {"progress", "x"}}, "invalid args `progress` for command `pull`: invalid channel value `\"x\"`, expected a string in the `__CHANNEL__:ID` format"},
        {"inspect", json{{"progress", json::object()}}, "invalid args `progress` for command `inspect`: invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format"},
        {"inspect", json::object(), "invalid args `progress` for command `inspect`: command inspect missing required key progress"},
        // typed values read by their owners' readers
        {"transfer", json{{"action", "stop"}}, "invalid args `action` for command `transfer`: unknown variant \"stop\", expected one of `pause`, `resume`, `cancel`"},
        {"transfer", json::object(), "invalid args `action` for command `transfer`: command transfer missing required key action"},
        {"reply", json{{"messages", "hi"}, {"tokens", channel_ref}}, "invalid args `messages` for command `reply`: invalid type: string \"hi\", expected a sequence"},
        {"reply", json{{"messages", json::array()}, {"tokens", 3}}, "invalid args `tokens` for command `reply`: invalid channel value `3`, expected a string in the `__CHANNEL__:ID` format"},
    };
    int id = 0;
    for (const auto& c : cases) {
        // Every call counts as handled, because the name is known even though its arguments are
        // rejected.
        ASSERT_TRUE(call(++id, c.command, c.args));
        EXPECT_EQ(answers.wait(id), rejected(c.text)) << c.command << " " << id;
    }
    // No body ran, and no transfer action was applied, for any rejected case.
    EXPECT_EQ(bodies_run.load(), 0);
    EXPECT_EQ(transfer->actions.load(), 0);
}

TEST_F(Dispatch, AcceptedValuesReachTheBody) {
    register_all();
    // 18446744073709551615 is the largest u64 and is accepted intact.
    ASSERT_TRUE(call(1, "pull", json::parse(R"({"id":"ok","offset":18446744073709551615,"progress":"__CHANNEL__:4"})")));
    EXPECT_EQ(answers.wait(1), resolved(json()));
    EXPECT_EQ(seen_offset, 18446744073709551615u);
    EXPECT_EQ(seen_transfer, transfer.get());
    ASSERT_TRUE(call(2, "pull", json{{"id", "ok"}, {"offset", 0}, {"progress", channel_ref}}));
    EXPECT_EQ(answers.wait(2), resolved(json()));
    EXPECT_EQ(seen_offset, 0u);
}

TEST_F(Dispatch, ExtraKeysAreIgnoredAndStatesComeFromTheRegistry) {
    register_all();
    // The "session" and "app" keys from the page are ignored: the session the body sees is the
    // registered one.
    ASSERT_TRUE(call(1, "prepare", json{{"id", "ok"}, {"session", "from the page"}, {"app", 1}, {"extra", true}}));
    EXPECT_EQ(answers.wait(1), resolved(json()));
    EXPECT_EQ(seen_session, session.get());
    // An id that names no model still runs the body, which decides.
    ASSERT_TRUE(call(2, "prepare", json{{"id", "missing"}}));
    EXPECT_EQ(answers.wait(2), rejected("missing"));
}

TEST_F(Dispatch, InlineCommandsAnswerBeforeDispatchReturns) {
    register_all();
    ASSERT_TRUE(call(1, "stop", json::object()));
    // A count of 1 straight after call() shows the answer was given before the dispatcher
    // returned.
    EXPECT_EQ(answers.count(1), 1);  // already answered, no waiting
    EXPECT_EQ(answers.wait(1), resolved(json()));
    EXPECT_EQ(inline_thread, std::this_thread::get_id());
    EXPECT_EQ(session->stops.load(), 1);
    // "stop" needs no page value: any arguments, even bytes, are fine.
    ASSERT_TRUE(call(2, "stop", Payload(Bytes{})));
    EXPECT_EQ(answers.wait(2), resolved(json()));
    ASSERT_TRUE(call(3, "transfer", json{{"action", "pause"}}));
    EXPECT_EQ(answers.count(3), 1);
    EXPECT_EQ(answers.wait(3), resolved(json()));
    EXPECT_EQ(transfer->actions.load(), 1);
}

TEST_F(Dispatch, TaskFailuresBecomeErrorNames) {
    register_all();
    struct Case {
        const char* command;
        json args;
        std::string name;
    };
    const Case cases[] = {
        {"pull", json{{"id", "throw-job"}, {"offset", 0}, {"progress", channel_ref}}, "interrupted"},
        {"prepare", json{{"id", "throw-job"}}, "startup"},
        {"prepare", json{{"id", "throw"}}, "startup"},
        {"pull", json{{"id", "throw"}, {"offset", 0}, {"progress", channel_ref}}, "interrupted"},
        {"pull", json{{"id", "missing"}, {"offset", 0}, {"progress", channel_ref}}, "missing"},
    };
    int id = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(call(++id, c.command, c.args));
        EXPECT_EQ(answers.wait(id), rejected(c.name)) << c.command << " " << c.args.dump();
    }
}

TEST_F(Dispatch, InspectJoinFailureIsUnknown) {
    // Only inspect is registered here, so its job's thrown error gets inspect's join name,
    // "unknown".
    commands.on_inspect([this](webapp::AppHandle&, Channel ch) -> Task { return task_body("throw-job", ch); });
    ASSERT_TRUE(call(1, "inspect", json{{"progress", channel_ref}}));
    EXPECT_EQ(answers.wait(1), rejected("unknown"));
}

TEST_F(Dispatch, ReplyRecordsReachThePageInOrderAndAClosedPageIsReported) {
    register_all();
    ASSERT_TRUE(call(1, "reply", json{{"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})}, {"tokens", channel_ref}}));
    EXPECT_EQ(answers.wait(1), resolved(json()));
    EXPECT_EQ(seen_messages, 1u);
    {
        std::lock_guard l(link->lock);
        ASSERT_EQ(link->records.size(), 3u);
        // Records reach the page in the order they were sent, each as its JSON text.
        EXPECT_EQ(link->records[0], R"({"text":"t0","index":0,"done":false})");
        EXPECT_EQ(link->records[2], R"({"text":"t2","index":2,"done":true})");
    }
    // This later registration is the one dispatched, since the answer comes from the "closed"
    // body.
    commands.on_inspect([this](webapp::AppHandle&, Channel ch) -> Task { return task_body("closed", ch); });
    ASSERT_TRUE(call(2, "inspect", json{{"progress", channel_ref}}));
    EXPECT_EQ(answers.wait(2), rejected("closed"));
}

TEST_F(Dispatch, TwoTasksRunAtOnceAndEachIsAnsweredOnce) {
    commands.on_inspect([this](webapp::AppHandle&, Channel ch) -> Task { return task_body("wait", ch); });
    ASSERT_TRUE(call(1, "inspect", json{{"progress", channel_ref}}));
    // The second call uses a different channel id, so the two tasks do not share one.
    ASSERT_TRUE(call(2, "inspect", json{{"progress", "__CHANNEL__:2"}}));
    // Each job waits until both have started: only concurrent tasks finish with 2.
    EXPECT_EQ(answers.wait(1), resolved(json{{"waiting", 2}}));
    EXPECT_EQ(answers.wait(2), resolved(json{{"waiting", 2}}));
    // Waits a little and counts again, so a late second answer to either call would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answers.count(1), 1);
    EXPECT_EQ(answers.count(2), 1);
}

}  // namespace
}  // namespace ossilan::desktop
