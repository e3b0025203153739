/*
 * Maps command and error enums to the words the page uses, reads typed arguments from a call's
 * JSON payload with rejection texts, and runs the registered command bodies. dispatch looks up the
 * name and runs the runner stored in that command's slot by an on_* call. Task commands go through
 * start_task, which moves the Invoke into shared ownership and spawns run_task on the global
 * runtime. run_task reads the arguments first and rejects with their text on failure; otherwise it
 * awaits the body and answers through answer.
 */
#include "dispatch.h"

#include <memory>

namespace ossilan::desktop {

std::string_view error_name(ErrorName e) {
    switch (e) {
        case ErrorName::Busy: return "busy";
        case ErrorName::Missing: return "missing";
        case ErrorName::Storage: return "storage";
        case ErrorName::Fingerprint: return "fingerprint";
        case ErrorName::Startup: return "startup";
        case ErrorName::Stopped: return "stopped";
        case ErrorName::Context: return "context";
        case ErrorName::Connection: return "connection";
        case ErrorName::Empty: return "empty";
        case ErrorName::Closed: return "closed";
        case ErrorName::Runtime: return "runtime";
        case ErrorName::Changed: return "changed";
        case ErrorName::Unknown: return "unknown";
        case ErrorName::Memory: return "memory";
        case ErrorName::Space: return "space";
        case ErrorName::Cancelled: return "cancelled";
        case ErrorName::Interrupted: return "interrupted";
    }
    // Reached only by a value outside the listed enumerators, such as one made by a cast.
    return "unknown";
}

std::string_view command_text(CommandName c) {
    switch (c) {
        case CommandName::Inspect: return "inspect";
        case CommandName::Pull: return "pull";
        case CommandName::Transfer: return "transfer";
        case CommandName::Prepare: return "prepare";
        case CommandName::Reply: return "reply";
        case CommandName::Stop: return "stop";
    }
    return "";
}

std::optional<CommandName> command_by_name(std::string_view name) {
    // A linear search over the six commands; the first exact match wins.
    for (CommandName c : all_commands)
        if (command_text(c) == name) return c;  // length first, then bytes
    return std::nullopt;
}

// "transfer" and "stop" run inline with no blocking job, so there is nothing to join and no name.
std::optional<ErrorName> join_failure_name(CommandName c) {
    switch (c) {
        case CommandName::Inspect: return ErrorName::Unknown;
        case CommandName::Pull: return ErrorName::Interrupted;
        case CommandName::Prepare: return ErrorName::Startup;
        case CommandName::Reply: return ErrorName::Startup;
        case CommandName::Transfer:
        case CommandName::Stop: return std::nullopt;
    }
    return std::nullopt;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

// For example, 7 gives "integer `7`" and the string hi gives `string "hi"`, quoted by dump.
std::string describe_json(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        // Signed and unsigned integer kinds are both described as "integer".
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "nothing";
    }
    return "value";
}

Result<const json*, std::string> read_value(const webapp::Payload& args, std::string_view command,
                                            std::string_view key) {
    // A bytes payload has no keys, so every key read from it is refused with a text naming the
    // command and the key.
    if (std::holds_alternative<webapp::Bytes>(args))
        return std::unexpected(invalid_args(
            command, key,
            "command " + std::string(command) + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload"));
    const json& object = std::get<json>(args);
    auto missing = [&] {
        return std::unexpected(invalid_args(command, key,
                                            "command " + std::string(command) +
                                                " missing required key " + std::string(key)));
    };
    // A payload that is not an object, such as an array or null, gets the same missing-key text as
    // an absent key.
    if (!object.is_object()) return missing();
    auto it = object.find(std::string(key));
    if (it == object.end()) return missing();
    // The pointer points into `args` and is valid only while the payload lives.
    return &*it;
}

Result<std::string, std::string> read_text(const webapp::Payload& args, std::string_view command,
                                           std::string_view key) {
    const json* value = OSSILAN_TRY(read_value(args, command, key));
    if (!value->is_string())
        return std::unexpected(invalid_args(
            command, key, "invalid type: " + describe_json(*value) + ", expected a string"));
    return value->get<std::string>();
}

Result<std::uint64_t, std::string> read_u64(const webapp::Payload& args, std::string_view command,
                                            std::string_view key) {
    const json* value = OSSILAN_TRY(read_value(args, command, key));
    // For example, 18446744073709551615 is unsigned and passes, -1 is a signed integer and is
    // refused as an invalid value, and 5.0 is a float and is refused as an invalid type.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        if (value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
        return std::unexpected(invalid_args(
            command, key, "invalid value: " + describe_json(*value) + ", expected u64"));
    }
    return std::unexpected(
        invalid_args(command, key, "invalid type: " + describe_json(*value) + ", expected u64"));
}

Result<webapp::Channel, std::string> read_channel(const webapp::Payload& args,
                                                  std::string_view command, std::string_view key,
                                                  const webapp::PageRef& page) {
    const json* value = OSSILAN_TRY(read_value(args, command, key));
    auto id = webapp::parse_channel_ref(*value);
    // dump uses the replace handler so that a string with invalid UTF-8 cannot throw while the
    // rejection text is built.
    if (!id)
        return std::unexpected(invalid_args(
            command, key,
            "invalid channel value `" + value->dump(-1, ' ', false, json::error_handler_t::replace) +
                "`, expected a string in the `" + std::string(webapp::channel_prefix) +
                "ID` format"));
    return webapp::Channel(page, *id);
}

void answer(CommandName command, webapp::Responder& responder, const Outcome& outcome) {
    // A result resolves as it is, null included for commands without one.
    if (outcome) return responder.resolve(*outcome);
    const Failure& failure = outcome.error();
    // An error name rejects with its word, for example Busy becomes "busy".
    if (const auto* name = std::get_if<ErrorName>(&failure))
        return responder.reject(json(std::string(error_name(*name))));
    // The job's own failure text is dropped: the page knows only the name.
    auto join = join_failure_name(command).value_or(ErrorName::Unknown);
    responder.reject(json(std::string(error_name(join))));
}

namespace {

// The task of one call: read its arguments, run its body, answer. Nothing in a
// co_await expression here owns resources (see spawn_blocking on g++ 12).
asio::awaitable<void> run_task(CommandName command, std::shared_ptr<webapp::Invoke> call,
                               std::function<Result<Task, std::string>(webapp::Invoke&)> read_and_run) {
    // This reads the arguments and creates the body's awaitable; an asio awaitable does not run
    // until it is awaited, so on an argument error the body never starts.
    Result<Task, std::string> started = read_and_run(*call);
    if (!started) {
        call->responder.reject_text(started.error());
        co_return;
    }
    Outcome outcome = std::unexpected(Failure{webapp::JoinError::Failed});
    try {
        Task body = std::move(*started);
        outcome = co_await std::move(body);
    } catch (...) {
        // A body that ends by an unhandled failure is answered like a job that
        // cannot be joined, so the call is still answered once.
        outcome = std::unexpected(Failure{webapp::JoinError::Failed});
    }
    answer(command, call->responder, outcome);
}

}  // namespace

void Commands::start_task(CommandName c, webapp::Invoke& call,
                          std::function<Result<Task, std::string>(webapp::Invoke&)> read_and_run) {
    // The Invoke is moved into shared ownership so that the call and its responder outlive this
    // handler while the task runs; `call` is left moved-from.
    auto owned = std::make_shared<webapp::Invoke>(std::move(call));
    // The join handle is dropped: the task answers by itself.
    webapp::Runtime::global().spawn(run_task(c, std::move(owned), std::move(read_and_run)));
}

void Commands::on_inspect(std::function<Task(App&, Channel)> body) {
    // A later on_inspect overwrites this slot; the outer lambda runs at dispatch on the main
    // thread, and the inner one runs at the start of the task.
    runners_[index(CommandName::Inspect)] = [body](webapp::Invoke& call) {
        start_task(CommandName::Inspect, call, [body](webapp::Invoke& c) -> Result<Task, std::string> {
            // The channel is bound to the calling page; a bad value rejects before the body is
            // created.
            Channel progress = OSSILAN_TRY(
                read_channel(c.payload, command_text(CommandName::Inspect), "progress", c.page));
            return body(*c.app, std::move(progress));
        });
    };
}

bool Commands::dispatch(webapp::Invoke& call) const {
    auto command = command_by_name(call.name);
    // The caller answers false as not found, the same as a name with no runner.
    if (!command) return false;
    const Runner& run = runners_[index(*command)];
    if (!run) return false;  // no body registered: answered as not found
    // Inline runners have answered by the time this returns; task runners have only spawned their
    // task.
    run(call);
    return true;
}

bool dispatch_command(const Commands& commands, webapp::Invoke& call) {
    return commands.dispatch(call);
}

}  // namespace ossilan::desktop
