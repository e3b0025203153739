// Command dispatch and the answer convention.
//
// The page calls six commands by name. `dispatch_command` matches the name
// byte for byte, runs "transfer" and "stop" at once on the main thread and
// starts "inspect", "pull", "prepare" and "reply" as tasks on the asynchronous
// runtime. Around every body sits one wrapper: read the arguments by key in a
// fixed order, run the body, answer its result (resolved) or its error name
// (rejected). Argument errors and unknown names are rejections with texts.
//
// Each body is registered on `Commands` with the matching `on_*` call (the
// program registers all six at start-up), for example
//
//     commands.on_stop<Session>([](Session& s) { s.stop(); });
//     commands.on_prepare<Session>(
//         [](webapp::AppHandle& app, std::string id, Session& s) -> Task { ... });
//
// A name without a registered body (a test may register only some) answers
// "Command <name> not found", like any unknown name: nothing answers a
// made-up result.
//
// Task bodies are coroutines. Blocking work goes through webapp::spawn_blocking
// (with a named job, see runtime.h); a job that cannot be joined is returned as
// `Failure{JoinError}` and answered with the command's join-failure name.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12 with Boost 1.74)

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <ossilan/base/result.h>
#include <ossilan/webapp/app.h>
#include <ossilan/webapp/ipc.h>
#include <ossilan/webapp/runtime.h>

namespace ossilan::desktop {

namespace asio = webapp::asio;
using nlohmann::json;

// The short error names that commands answer; the page turns them into texts.
enum class ErrorName {
    Busy,
    Missing,
    Storage,
    Fingerprint,
    Startup,
    Stopped,
    Context,
    Connection,
    Empty,
    Closed,
    Runtime,
    Changed,
    Unknown,
    Memory,
    Space,
    Cancelled,
    Interrupted,
};

// "busy", "missing", ... as the page receives them.
std::string_view error_name(ErrorName e);

enum class CommandName { Inspect, Pull, Transfer, Prepare, Reply, Stop };

inline constexpr std::array<CommandName, 6> all_commands = {
    CommandName::Inspect, CommandName::Pull,  CommandName::Transfer,
    CommandName::Prepare, CommandName::Reply, CommandName::Stop};

// The command's name as the page sends it.
std::string_view command_text(CommandName c);
// Exact match: length first, then the bytes; case and blanks count.
std::optional<CommandName> command_by_name(std::string_view name);
// The name answered when a task's blocking job cannot be joined; none for the
// inline commands.
std::optional<ErrorName> join_failure_name(CommandName c);

// What a task body gives back: its result (null for commands without one) or
// a failure, which the wrapper turns into an error name.
using Failure = std::variant<ErrorName, webapp::JoinError>;
using Outcome = Result<nlohmann::ordered_json, Failure>;
using Task = asio::awaitable<Outcome>;

// ---- argument readers ----
//
// Each reads one key of the call's arguments for command `command` and gives
// the value or the rejection text. A page value of the wrong type is refused
// with the JSON reader's message.

// The value under `key`, or the missing-key / bytes-payload rejection.
[[nodiscard]] Result<const json*, std::string> read_value(const webapp::Payload& args,
                                                          std::string_view command,
                                                          std::string_view key);
// A JSON string, its text unchanged.
[[nodiscard]] Result<std::string, std::string> read_text(const webapp::Payload& args,
                                                         std::string_view command,
                                                         std::string_view key);
// A JSON integer from 0 to 2^64-1; fractions and exponents (even 5.0),
// negative numbers and non-numbers are refused.
[[nodiscard]] Result<std::uint64_t, std::string> read_u64(const webapp::Payload& args,
                                                          std::string_view command,
                                                          std::string_view key);
// A channel reference created by the page's script interface, bound to the
// calling page.
[[nodiscard]] Result<webapp::Channel, std::string> read_channel(const webapp::Payload& args,
                                                                std::string_view command,
                                                                std::string_view key,
                                                                const webapp::PageRef& page);

// Reads a typed value with the reader of the subsystem that owns the type
// (`parse_action`, the message reader). The reader gives the value or the
// JSON reader's message.
template <typename T>
using ValueReader = std::function<Result<T, std::string>(const json&)>;

template <typename T>
[[nodiscard]] Result<T, std::string> read_with(const webapp::Payload& args,
                                               std::string_view command, std::string_view key,
                                               const ValueReader<T>& reader);

// A managed state by type. The key only names the argument in the text.
template <typename T>
[[nodiscard]] Result<T*, std::string> read_state(const webapp::AppHandle& app,
                                                 std::string_view command, std::string_view key);

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

// The JSON reader's description of a value, as in "invalid type: integer `7`,
// expected a string".
std::string describe_json(const json& value);

// ---- the bodies and the dispatcher ----

class Commands {
public:
    using App = webapp::AppHandle;
    using Channel = webapp::Channel;

    // "inspect": "app", "progress".
    void on_inspect(std::function<Task(App&, Channel)> body);
    // "pull": "app", "state", "id", "offset", "progress".
    template <typename Transfer>
    void on_pull(std::function<Task(App&, Transfer&, std::string, std::uint64_t, Channel)> body);
    // "transfer": "state", "action" (read by `parse_action`).
    template <typename Transfer, typename Action>
    void on_transfer(ValueReader<Action> parse_action, std::function<void(Transfer&, Action)> body);
    // "prepare": "app", "id", "session".
    template <typename Session>
    void on_prepare(std::function<Task(App&, std::string, Session&)> body);
    // "reply": "session", "messages" (read by the message reader), "tokens".
    template <typename Session, typename Messages>
    void on_reply(ValueReader<Messages> read_messages,
                  std::function<Task(Session&, Messages, Channel)> body);
    // "stop": "session".
    template <typename Session>
    void on_stop(std::function<void(Session&)> body);

    bool registered(CommandName c) const { return static_cast<bool>(runners_[index(c)]); }

    // Handles one call; false (not found) for an unknown name or a command
    // without a registered body. Main thread.
    bool dispatch(webapp::Invoke& call) const;

private:
    using Runner = std::function<void(webapp::Invoke&)>;
    static std::size_t index(CommandName c) { return static_cast<std::size_t>(c); }
    // Starts `read_and_run` as a task; its outcome becomes the answer.
    static void start_task(CommandName c, webapp::Invoke& call,
                           std::function<Result<Task, std::string>(webapp::Invoke&)> read_and_run);
    std::array<Runner, 6> runners_;
};

// The handler that `main` installs: `commands.dispatch(call)`.
bool dispatch_command(const Commands& commands, webapp::Invoke& call);

// Answers `call` with `outcome` by the convention: a result resolves, an error
// name rejects with that word, a join failure with `command`'s join-failure name.
void answer(CommandName command, webapp::Responder& responder, const Outcome& outcome);

// ---- templates ----

template <typename T>
Result<T, std::string> read_with(const webapp::Payload& args, std::string_view command,
                                 std::string_view key, const ValueReader<T>& reader) {
    const json* value = OSSILAN_TRY(read_value(args, command, key));
    auto read = reader(*value);
    if (!read) return std::unexpected(invalid_args(command, key, read.error()));
    return std::move(*read);
}

template <typename T>
Result<T*, std::string> read_state(const webapp::AppHandle& app, std::string_view command,
                                   std::string_view key) {
    if (T* state = app.template state<T>()) return state;
    return std::unexpected(invalid_args(command, key, "state not managed for this command"));
}

template <typename Transfer>
void Commands::on_pull(
    std::function<Task(App&, Transfer&, std::string, std::uint64_t, Channel)> body) {
    runners_[index(CommandName::Pull)] = [body](webapp::Invoke& call) {
        start_task(CommandName::Pull, call, [body](webapp::Invoke& c) -> Result<Task, std::string> {
            const auto name = command_text(CommandName::Pull);
            Transfer* state = OSSILAN_TRY(read_state<Transfer>(*c.app, name, "state"));
            std::string id = OSSILAN_TRY(read_text(c.payload, name, "id"));
            std::uint64_t offset = OSSILAN_TRY(read_u64(c.payload, name, "offset"));
            Channel progress = OSSILAN_TRY(read_channel(c.payload, name, "progress", c.page));
            return body(*c.app, *state, std::move(id), offset, std::move(progress));
        });
    };
}

template <typename Transfer, typename Action>
void Commands::on_transfer(ValueReader<Action> parse_action,
                           std::function<void(Transfer&, Action)> body) {
    runners_[index(CommandName::Transfer)] = [parse_action, body](webapp::Invoke& call) {
        const auto name = command_text(CommandName::Transfer);
        auto state = read_state<Transfer>(*call.app, name, "state");
        if (!state) return call.responder.reject_text(state.error());
        auto action = read_with<Action>(call.payload, name, "action", parse_action);
        if (!action) return call.responder.reject_text(action.error());
        body(**state, std::move(*action));
        call.responder.resolve(json());
    };
}

template <typename Session>
void Commands::on_prepare(std::function<Task(App&, std::string, Session&)> body) {
    runners_[index(CommandName::Prepare)] = [body](webapp::Invoke& call) {
        start_task(CommandName::Prepare, call,
                   [body](webapp::Invoke& c) -> Result<Task, std::string> {
                       const auto name = command_text(CommandName::Prepare);
                       std::string id = OSSILAN_TRY(read_text(c.payload, name, "id"));
                       Session* session = OSSILAN_TRY(read_state<Session>(*c.app, name, "session"));
                       return body(*c.app, std::move(id), *session);
                   });
    };
}

template <typename Session, typename Messages>
void Commands::on_reply(ValueReader<Messages> read_messages,
                        std::function<Task(Session&, Messages, Channel)> body) {
    runners_[index(CommandName::Reply)] = [read_messages, body](webapp::Invoke& call) {
        start_task(CommandName::Reply, call,
                   [read_messages, body](webapp::Invoke& c) -> Result<Task, std::string> {
                       const auto name = command_text(CommandName::Reply);
                       Session* session = OSSILAN_TRY(read_state<Session>(*c.app, name, "session"));
                       Messages messages =
                           OSSILAN_TRY(read_with<Messages>(c.payload, name, "messages", read_messages));
                       Channel tokens = OSSILAN_TRY(read_channel(c.payload, name, "tokens", c.page));
                       return body(*session, std::move(messages), std::move(tokens));
                   });
    };
}

template <typename Session>
void Commands::on_stop(std::function<void(Session&)> body) {
    runners_[index(CommandName::Stop)] = [body](webapp::Invoke& call) {
        auto session = read_state<Session>(*call.app, command_text(CommandName::Stop), "session");
        if (!session) return call.responder.reject_text(session.error());
        body(**session);
        call.responder.resolve(json());
    };
}

}  // namespace ossilan::desktop
