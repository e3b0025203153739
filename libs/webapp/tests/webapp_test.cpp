// Portable parts of the framework: assets, configuration parsing, the
// responder's exactly-once rule, channels, managed state and the runtime.
#include <utility>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <ossilan/webapp/assets.h>
#include <ossilan/webapp/config.h>
#include <ossilan/webapp/ipc.h>
#include <ossilan/webapp/runtime.h>
#include <ossilan/webapp/state.h>

using namespace ossilan::webapp;
using ossilan::Result;
using nlohmann::json;

namespace {

// Compresses with Brotli at quality 11 and window 22 into a buffer sized by the encoder's
// worst-case bound plus slack; n goes in as the buffer size and comes back as the compressed
// length.
std::vector<std::uint8_t> pack(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &n,
                                      out.data()));
    out.resize(n);
    return out;
}

// Per these cases, an extensionless NOTICE is text/plain but README is not, and .tar.gz falls to
// application/octet-stream.
TEST(Assets, ContentTypeByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/desktop.css", "text/css"},
        {"/shared/copy.js", "text/javascript"},
        {"/shared/eclipse.svg", "image/svg+xml"},
        {"/shared/portrait.webp", "image/webp"},
        {"/shared/inter-latin-wght-normal.woff2", "font/woff2"},
        {"/directory-license.txt", "text/plain"},
        {"/shared/NOTICE", "text/plain"},
        {"/shared/README", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (auto [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

// Matching is exact: different case, a trailing space, a missing leading slash, the root and a
// trailing slash all miss.
TEST(Assets, FindIsExactAndDecompressRestoresTheBytes) {
    std::string text = "<!doctype html><title>Ossilan</title>";
    auto packed = pack(text);
    // Each entry holds a path, the compressed bytes and the length expected after decompression.
    const PageAsset table[] = {{"/index.html", packed, text.size()}};
    EXPECT_EQ(find_asset(table, "/index.html"), &table[0]);
    for (auto miss : {"/INDEX.html", "/index.html ", "index.html", "/", "/index.html/"})
        EXPECT_EQ(find_asset(table, miss), nullptr) << miss;
    auto bytes = decompress(table[0]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);
}

// The stored length must match the output: one byte too many fails, and so does a stream cut to
// half its length.
TEST(Assets, DamagedOrWrongLengthStreamIsAnError) {
    std::string text = "body { color: red }";
    auto packed = pack(text);
    PageAsset wrong_size{"/a.css", packed, text.size() + 1};
    EXPECT_FALSE(decompress(wrong_size));
    auto damaged = packed;
    damaged.resize(damaged.size() / 2);
    PageAsset cut{"/a.css", damaged, text.size()};
    EXPECT_FALSE(decompress(cut));
}

// Only three dot-separated numbers with no leading zeros, no empty parts and no suffix are
// accepted.
TEST(Config, SemverParsesPlainVersionsOnly) {
    auto v = parse_semver("0.1.1");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (SemVer{0, 1, 1}));
    for (auto bad : {"", "0.1", "0.1.1.0", "01.1.1", "0.1.x", "0.1.1-beta", "a.b.c", "0..1"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// The start page is written relative and gains a leading slash; absolute, scheme,
// protocol-relative, query, space and drive-letter forms are refused.
TEST(Config, StartPageIsOriginRelative) {
    EXPECT_EQ(parse_start_page("index.html").value(), "/index.html");
    EXPECT_EQ(parse_start_page("sub/page.html").value(), "/sub/page.html");
    for (auto bad : {"", "/index.html", "http://x/index.html", "//x/index.html", "index.html?x",
                     "a b.html", "c:\\index.html"})
        EXPECT_FALSE(parse_start_page(bad)) << bad;
}

struct Captured {
    std::vector<Answer> answers;
    // The callback captures this, so a Captured must outlive every responder it makes.
    Responder make() {
        return Responder([this](Answer a) { answers.push_back(std::move(a)); });
    }
};

TEST(Responder, AnswersExactlyOnce) {
    Captured c;
    {
        auto r = c.make();
        // The reject and second resolve after this are no-ops, so only {"a":1} is delivered.
        r.resolve(json{{"a", 1}});
        r.reject(json("busy"));
        r.resolve(json());
        EXPECT_TRUE(r.answered());
    }
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_EQ(c.answers[0], (Answer{true, R"({"a":1})"}));
}

TEST(Responder, DroppedWithoutAnswerRejects) {
    Captured c;
    { auto r = c.make(); }
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_FALSE(c.answers[0].ok);
    EXPECT_EQ(c.answers[0].json, R"("the command ended without an answer")");
    // A moved-from responder does not answer again.
    Captured d;
    {
        auto r = d.make();
        // Whatever r's destructor does after the move, the test expects exactly one answer in
        // total.
        Responder moved = std::move(r);
        moved.resolve(json());
    }
    EXPECT_EQ(d.answers.size(), 1u);
}

TEST(Responder, UnwritableResultRejectsWithTheWriterMessage) {
    Captured c;
    // "\xff" is not valid UTF-8, so the strict writer throws and the responder sends a rejection
    // instead.
    c.make().resolve(json(std::string("bad \xff byte")));
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_FALSE(c.answers[0].ok);
    EXPECT_NE(c.answers[0].json.find("invalid UTF-8"), std::string::npos) << c.answers[0].json;
}

// A page counts as alive while its generation equals current; each post is kept as (generation,
// channel id, text).
class FakeLink final : public PageLink {
public:
    std::atomic<std::uint64_t> current{1};
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> posted;
    bool alive(std::uint64_t g) const override { return g == current.load(); }
    void post(std::uint64_t g, std::uint64_t id, std::string json) override {
        posted.emplace_back(g, id, std::move(json));
    }
};

TEST(Channel, SendsWhileItsPageLivesAndFailsAfter) {
    auto link = std::make_shared<FakeLink>();
    Channel ch(PageRef{link, 1}, 7);
    ASSERT_TRUE(ch.send(json{{"index", 0}}));
    ASSERT_TRUE(ch.send(nlohmann::ordered_json{{"text", "a"}, {"index", 1}, {"done", false}}));
    // Raising current to 2 ends generation 1, so the channel's next send fails without posting.
    link->current = 2;  // the page reloaded
    EXPECT_EQ(ch.send(json{{"index", 2}}), std::unexpected(ChannelClosed{}));
    ASSERT_EQ(link->posted.size(), 2u);
    // ordered_json keeps insertion order, so the keys appear as text, index, done.
    EXPECT_EQ(std::get<2>(link->posted[1]), R"({"text":"a","index":1,"done":false})");
    EXPECT_EQ(std::get<1>(link->posted[0]), 7u);
}

TEST(Channel, BrokenTextInARecordIsReplacedNotDropped) {
    auto link = std::make_shared<FakeLink>();
    Channel ch(PageRef{link, 1}, 1);
    // "\xe2\x82" is the first two bytes of a three-byte sequence; it is posted as U+FFFD,
    // "\xef\xbf\xbd".
    ASSERT_TRUE(ch.send(json{{"text", std::string("half \xe2\x82")}}));
    ASSERT_EQ(link->posted.size(), 1u);
    EXPECT_EQ(std::get<2>(link->posted[0]), "{\"text\":\"half \xef\xbf\xbd\"}");
}

// The largest uint64 is accepted and one more is refused; the prefix is case-sensitive, and
// non-strings never parse.
TEST(Channel, ReferenceParsing) {
    EXPECT_EQ(parse_channel_ref(json("__CHANNEL__:1")), 1u);
    EXPECT_EQ(parse_channel_ref(json("__CHANNEL__:18446744073709551615")),
              std::optional<std::uint64_t>(18446744073709551615u));
    for (auto bad : {json("__CHANNEL__:"), json("__CHANNEL__:-1"), json("__CHANNEL__:1x"),
                     json("__channel__:1"), json("__CHANNEL__:18446744073709551616"), json(1),
                     json::object(), json()})
        EXPECT_FALSE(parse_channel_ref(bad)) << bad.dump();
}

// Call messages as the page's script interface writes them (JSON.stringify
// escapes a lone surrogate as "\udXXX").
TEST(CallMessage, UnpairedSurrogatesAreReadAsReplacementCharacters) {
    // The UTF-8 encoding of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    const json reply_args = {
        {"messages", json::array({json{{"role", "user"}, {"content", "pasted " + fffd + " text"}}})},
        {"tokens", "__CHANNEL__:3"}};
    struct Case {
        const char* name;
        std::string text;
        std::string command;
        Payload payload;
    };
    // Replacement applies to contents, keys and the command name alike; a proper pair becomes one
    // four-byte character, and a "bytes" array becomes a Bytes payload.
    const Case cases[] = {
        {"reply with a lone high half in the content",
         R"({"cmd":"reply","args":{"messages":[{"role":"user","content":"pasted \ud83d text"}],"tokens":"__CHANNEL__:3"}})",
         "reply", reply_args},
        {"reply with a lone low half in the content",
         R"({"cmd":"reply","args":{"messages":[{"role":"user","content":"pasted \ude00 text"}],"tokens":"__CHANNEL__:3"}})",
         "reply", reply_args},
        {"a pair is one character",
         R"({"cmd":"reply","args":{"messages":[{"role":"user","content":"\ud83d\ude00"}],"tokens":"__CHANNEL__:3"}})",
         "reply",
         json{{"messages", json::array({json{{"role", "user"}, {"content", "\xF0\x9F\x98\x80"}}})},
              {"tokens", "__CHANNEL__:3"}}},
        {"a key no command reads",
         R"({"cmd":"stop","args":{"note\udc00":"\ud800"}})", "stop", json{{"note" + fffd, fffd}}},
        {"the command name", R"({"cmd":"reply\ud800","args":{}})", "reply" + fffd, json::object()},
        {"invalid UTF-8", "{\"cmd\":\"stop\xFF\"}", "stop" + fffd, json::object()},
        {"bytes", R"({"cmd":"echo","bytes":[0,255]})", "echo", Payload(Bytes{0, 255})},
    };
    for (const auto& c : cases) {
        auto message = parse_call_message(c.text);
        ASSERT_TRUE(message) << c.name << ": " << message.error();
        EXPECT_EQ(message->name, c.command) << c.name;
        EXPECT_EQ(message->payload, c.payload) << c.name;
    }
    // The not-found text names the command as read.
    auto unknown = parse_call_message(R"({"cmd":"reply\ud800","args":{}})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(command_not_found(unknown->name), "Command reply" + fffd + " not found");
}

// Empty text, an array, an object without a string "cmd", truncated JSON and out-of-range or
// non-numeric bytes all give the same message.
TEST(CallMessage, MalformedMessagesAreRefused) {
    for (std::string text : {"", "[]", "{}", R"({"cmd":7})", R"({"args":{}})", "{\"cmd\":\"stop\"",
                             R"({"cmd":"echo","bytes":[256]})", R"({"cmd":"echo","bytes":[-1]})",
                             R"({"cmd":"echo","bytes":["a"]})"}) {
        auto message = parse_call_message(text);
        ASSERT_FALSE(message) << text;
        EXPECT_EQ(message.error(), "invalid IPC message") << text;
    }
}

struct TransferLike { int slot = 0; };
struct SessionLike { int slot = 0; };

TEST(StateRegistry, HandsStatesOutByTypeInRegistrationOrder) {
    StateRegistry states;
    auto t = std::make_shared<TransferLike>();
    EXPECT_TRUE(states.manage(t));
    EXPECT_TRUE(states.manage(std::make_shared<SessionLike>()));
    // A second TransferLike is refused, and get() still returns the first one's pointer.
    EXPECT_FALSE(states.manage(std::make_shared<TransferLike>()));  // first one kept
    EXPECT_EQ(states.get<TransferLike>(), t.get());
    EXPECT_NE(states.get<SessionLike>(), nullptr);
    EXPECT_EQ(states.get<int>(), nullptr);
    auto order = states.types();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], std::type_index(typeid(TransferLike)));
}

// Blocks the calling thread on a future until a runtime coroutine has awaited `task`. The wrapper
// takes the task and promise as parameters, so both live in its coroutine frame.
template <typename T>
T run_task(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    Runtime::global().spawn([](asio::awaitable<T> t, std::promise<T> p) -> asio::awaitable<void> {
        p.set_value(co_await std::move(t));
    }(std::move(task), std::move(done)));
    return result.get();
}

TEST(Runtime, BlockingJobsRunOffTheRuntimeAndAreAwaited) {
    auto caller = std::this_thread::get_id();
    auto r = run_task([]() -> asio::awaitable<Result<std::thread::id, JoinError>> {
        auto job = [] { return std::this_thread::get_id(); };
        co_return co_await spawn_blocking(job);
    }());
    ASSERT_TRUE(r);
    // The job runs on a blocking worker, so its thread id differs from the test thread's.
    EXPECT_NE(*r, caller);
    auto v = run_task([]() -> asio::awaitable<bool> {
        auto job = [] {};
        auto done = co_await spawn_blocking(job);
        // A void job yields Unit, so success shows as has_value().
        co_return done.has_value();
    }());
    EXPECT_TRUE(v);
}

TEST(Runtime, AJobsCapturesAreReleasedExactlyOnce) {
    auto shared = std::make_shared<int>(41);
    auto r = run_task([](std::shared_ptr<int> s) -> asio::awaitable<Result<int, JoinError>> {
        auto job = [s] { return *s + 1; };
        auto out = co_await spawn_blocking(job);
        co_return out;
    }(shared));
    EXPECT_EQ(r, 42);
    // The worker lambda keeps its share of the job until after it has posted the result, so the
    // last release can lag the answer; the loop waits up to 200 x 5 ms = 1 s.
    for (int i = 0; i < 200 && shared.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Runtime, AJobThatThrowsIsAJoinFailure) {
    auto r = run_task([]() -> asio::awaitable<Result<int, JoinError>> {
        // The throw is caught by the worker's catch (...) and turned into JoinError::Failed.
        auto job = []() -> int { throw std::runtime_error("boom"); };
        co_return co_await spawn_blocking(job);
    }());
    EXPECT_EQ(r, std::unexpected(JoinError::Failed));
}

TEST(Runtime, TwoTasksWaitOnEachOtherWithoutDeadlock) {
    // Each job waits until both have started: only concurrent jobs finish.
    std::atomic<int> started{0};
    auto job = [&started] {
        ++started;
        // Each job waits up to 500 x 10 ms = 5 s for the other to start. If both ran on one worker
        // in turn, the first would return 1 after the wait; 2 from both shows they ran at the same
        // time.
        for (int i = 0; i < 500 && started.load() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return started.load();
    };
    std::promise<int> a, b;
    auto fa = a.get_future(), fb = b.get_future();
    // Each task gets its own copy of job, and both copies share `started` by reference.
    for (auto* p : {&a, &b})
        Runtime::global().spawn([](decltype(job) j, std::promise<int>* p) -> asio::awaitable<void> {
            auto r = co_await spawn_blocking(j);
            p->set_value(r ? *r : -1);
        }(job, p));
    EXPECT_EQ(fa.get(), 2);
    EXPECT_EQ(fb.get(), 2);
}

}  // namespace

#include <ossilan/webapp/abort.h>

namespace {

TEST(AbortHandle, AbortWakesTheTaskOnceAndIsNeverLost) {
    using ossilan::webapp::AbortHandle;
    std::atomic<int> woken{0};
    std::promise<void> done;
    auto handle = std::make_shared<AbortHandle>();
    // If a second abort woke the task again, done.set_value would throw; the final count of 1
    // checks that the wake happens once.
    handle->set_waker(Runtime::global().executor(), [&] {
        ++woken;
        done.set_value();
    });
    EXPECT_FALSE(handle->aborted());
    handle->abort();
    handle->abort();
    done.get_future().wait();
    EXPECT_TRUE(handle->aborted());
    // A waker set after the abort runs at once.
    std::promise<void> late;
    // This waker runs even though the handle was already aborted, yet it does not raise woken,
    // which stays 1.
    handle->set_waker(Runtime::global().executor(), [&] { late.set_value(); });
    EXPECT_EQ(late.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(woken.load(), 1);
}

}  // namespace
