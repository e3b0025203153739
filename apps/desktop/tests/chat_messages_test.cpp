// The message reader through the real dispatcher: every refusal with its full
// text, the accepted forms, and the writer's one form.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "chat/commands.h"
#include "chat_support.h"

namespace ossilan::desktop::chat {
namespace {

using nlohmann::json;
using testing::RecordingLink;

// Each test gets one fresh session registered as a state, an app handle over that registry, and
// the commands registered with an empty catalog.
class Messages : public ::testing::Test {
protected:
    Messages() {
        states.manage(session);
        app = std::make_shared<webapp::AppHandle>(states, config);
        // The `{}` is an empty catalog.
        register_commands(commands, {});
    }

    // "reply" with `messages`; gives its answer.
    webapp::Answer reply(const json& messages) {
        std::promise<webapp::Answer> answered;
        auto future = answered.get_future();
        // The message list and a `tokens` argument in the page's channel form go to "reply",
        // addressed to page 1 of the recording link; the responder fulfils the promise with
        // whatever answer the command gives.
        webapp::Invoke call{"reply", json{{"messages", messages}, {"tokens", "__CHANNEL__:3"}},
                            webapp::PageRef{link, 1},
                            webapp::Responder([&answered](webapp::Answer a) { answered.set_value(std::move(a)); }),
                            app};
        // True means the name "reply" was found; the answer itself comes later through the
        // responder, so the future is awaited with a 10 s bound.
        EXPECT_TRUE(dispatch_command(commands, call));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

    webapp::StateRegistry states;
    webapp::ApplicationConfig config;
    std::shared_ptr<Session> session = std::make_shared<Session>(std::nullopt, ChatDeps{});
    std::shared_ptr<webapp::AppHandle> app;
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    Commands commands;
};

// One case of the refusal table: the `messages` argument as JSON text and the reader's message
// that must follow the fixed prefix.
struct Refusal {
    const char* messages;  // JSON text
    std::string text;      // after "invalid args `messages` for command `reply`: "
};

// Grouped by where the reader fails: the list, one element, the two-element array form and the
// role, which is read as a string or as a one-key map with a null value.
const Refusal refusals[] = {
    // the list
    {R"({"role":"user","content":"x"})", "invalid type: map, expected a sequence"},
    {R"("hi")", "invalid type: string \"hi\", expected a sequence"},
    {R"(null)", "invalid type: null, expected a sequence"},
    // one message
    {R"(["x"])", "invalid type: string \"x\", expected struct Message"},
    {R"([null])", "invalid type: null, expected struct Message"},
    {R"([7])", "invalid type: integer `7`, expected struct Message"},
    {R"([true])", "invalid type: boolean `true`, expected struct Message"},
    {R"([{"content":"x"}])", "missing field `role`"},
    {R"([{"role":"user"}])", "missing field `content`"},
    {R"([{}])", "missing field `role`"},
    {R"([{"role":"user","content":5}])", "invalid type: integer `5`, expected a string"},
    {R"([{"role":"user","content":null}])", "invalid type: null, expected a string"},
    {R"([{"role":"user","content":["x"]}])", "invalid type: sequence, expected a string"},
    // the array form
    {R"([[]])", "invalid length 0, expected struct Message with 2 elements"},
    {R"([["user"]])", "invalid length 1, expected struct Message with 2 elements"},
    {R"([["user","x","y"]])", "invalid length 3, expected fewer elements in array"},
    {R"([["user",1]])", "invalid type: integer `1`, expected a string"},
    {R"([["chief","x"]])", "unknown variant `chief`, expected `user` or `assistant`"},
    {R"([["chief"]])", "unknown variant `chief`, expected `user` or `assistant`"},
    // the role
    {R"([{"role":"User","content":"x"}])", "unknown variant `User`, expected `user` or `assistant`"},
    {R"([{"role":" user","content":"x"}])", "unknown variant ` user`, expected `user` or `assistant`"},
    {R"([{"role":"user ","content":"x"}])", "unknown variant `user `, expected `user` or `assistant`"},
    {R"([{"role":"system","content":"x"}])", "unknown variant `system`, expected `user` or `assistant`"},
    {R"([{"role":"","content":"x"}])", "unknown variant ``, expected `user` or `assistant`"},
    {R"([{"role":7,"content":"x"}])", "invalid type: integer `7`, expected string or map"},
    {R"([{"role":1.5,"content":"x"}])", "invalid type: floating point `1.5`, expected string or map"},
    {R"([{"role":false,"content":"x"}])", "invalid type: boolean `false`, expected string or map"},
    {R"([{"role":null,"content":"x"}])", "invalid type: null, expected string or map"},
    {R"([{"role":["user"],"content":"x"}])", "invalid type: sequence, expected string or map"},
    {R"([{"role":{},"content":"x"}])", "invalid value: map, expected map with a single key"},
    {R"([{"role":{"user":null,"assistant":null},"content":"x"}])", "invalid value: map, expected map with a single key"},
    {R"([{"role":{"user":1},"content":"x"}])", "invalid type: integer `1`, expected unit"},
    {R"([{"role":{"user":"x"},"content":"x"}])", "invalid type: string \"x\", expected unit"},
    {R"([{"role":{"System":null},"content":"x"}])", "unknown variant `System`, expected `user` or `assistant`"},
    // the first refused element refuses the list
    {R"([{"role":"user","content":"ok"},["assistant"],7])", "invalid length 1, expected struct Message with 2 elements"},
};

// Every refusal must be answered as rejected with the exact text, while nothing is sent on the
// page link and no reply turn is left open.
TEST_F(Messages, RefusalsAreInvalidArgumentsWithTheReadersText) {
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.messages);
        webapp::Answer a = reply(json::parse(r.messages));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.json, json("invalid args `messages` for command `reply`: " + r.text).dump());
    }
    // A zero count shows that no token record reached the page for any refused call.
    EXPECT_EQ(link->count(), 0u);
    EXPECT_FALSE(session->reply_in_flight());
}

// The arguments are read before the busy test.
TEST_F(Messages, AMalformedMessageDuringATurnIsAnArgumentErrorNotBusy) {
    auto strand = boost::asio::make_strand(webapp::Runtime::global().executor());
    auto [handle, signal] = make_reply_pair(strand);
    // Opens a turn by hand, so the session is busy for the calls below.
    ASSERT_TRUE(session->begin_reply(handle));
    // A malformed list is refused with the argument error even though a turn is open: the reader
    // runs before the busy test.
    webapp::Answer bad = reply(json::parse(R"([{"role":"system","content":"x"}])"));
    EXPECT_EQ(bad.json,
              json("invalid args `messages` for command `reply`: unknown variant `system`, expected `user` or `assistant`")
                  .dump());
    // An empty array reads without error, so it gets as far as the busy test and is refused with
    // "busy".
    webapp::Answer good = reply(json::array());
    EXPECT_EQ(good, (webapp::Answer{false, json("busy").dump()}));
    // Neither refused call touched the turn in flight.
    EXPECT_FALSE(handle.aborted());
    EXPECT_EQ(link->count(), 0u);
    // Closes the turn opened above so the session is left idle.
    session->end_reply();
}

// One accepted input as JSON text and the messages the reader must give for it.
struct Accepted {
    const char* messages;
    std::vector<Message> read;
};

TEST(MessageReader, AcceptedFormsAndTheWriter) {
    // Extra members are ignored, member order is free, the role may be the map form with a null
    // value, and content is taken byte for byte, a NUL included.
    const Accepted cases[] = {
        {R"([])", {}},
        {R"([{"role":"user","content":"","extra":{"any":[1]}}])", {{Role::user, ""}}},
        {R"([["assistant","a"]])", {{Role::assistant, "a"}}},
        {R"([{"content":" x ","role":{"user":null}}])", {{Role::user, " x "}}},
        {R"([{"role":{"assistant":null},"content":"\u0000\n"}])", {{Role::assistant, std::string("\0\n", 2)}}},
        // a member given twice keeps its later value, as the JSON reader keeps it
        {R"([{"role":"user","role":"assistant","content":"y"}])", {{Role::assistant, "y"}}},
        {R"([{"role":"assistant","content":"1"},["user","2"],{"content":"3","role":"user"}])",
         {{Role::assistant, "1"}, {Role::user, "2"}, {Role::user, "3"}}},
    };
    for (const auto& c : cases) {
        auto read = read_messages(json::parse(c.messages));
        ASSERT_TRUE(read) << c.messages << ": " << read.error();
        EXPECT_EQ(*read, c.read) << c.messages;
    }
    // Both input forms in one list, with an unknown member "x" in the second element.
    auto read = read_messages(json::parse(R"([["assistant","1"],{"content":"2","x":0,"role":{"user":null}}])"));
    ASSERT_TRUE(read);
    // The writer gives only the object form; nlohmann's default object keeps its keys sorted,
    // hence "content" before "role".
    EXPECT_EQ(write_messages(*read).dump(),
              R"([{"content":"1","role":"assistant"},{"content":"2","role":"user"}])");
}

}  // namespace
}  // namespace ossilan::desktop::chat
