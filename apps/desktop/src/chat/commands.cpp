#include "chat/commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ossilan/webapp/runtime.h>

#include "chat/relay.h"
#include "setup/models.h"

namespace ossilan::desktop::chat {

namespace asio = boost::asio;

Task prepare(webapp::AppHandle& app, std::string id, Session& session,
             std::vector<CatalogModel> catalog) {
    // Only the reply slot is tested: a start in progress is waited for below.
    if (session.reply_in_flight()) co_return std::unexpected(Failure{ErrorName::Busy});
    auto row = lookup_model(id, catalog);
    if (!row) co_return std::unexpected(Failure{row.error()});
    auto folder = models_dir(app);
    if (!folder) co_return std::unexpected(Failure{folder.error()});

    auto job = [slot = session.engine_slot, choice = ModelChoice{std::move(*row), std::move(*folder)}] {
        // The request is not sent: "prepare" only starts the server.
        auto started = Session::start(*slot, choice);
        return started ? Result<void, ErrorName>{} : std::unexpected(started.error());
    };
    auto joined = co_await webapp::spawn_blocking(job);
    if (!joined) co_return std::unexpected(Failure{joined.error()});
    if (!*joined) co_return std::unexpected(Failure{joined->error()});
    co_return nlohmann::ordered_json();
}

namespace {

using TurnOutcome = Result<void, ErrorName>;

// The server check's job and where its outcome lands. The job cannot be
// interrupted: after a stop it runs on to its end, and whatever it gives is
// dropped with this state.
struct ServerCheck {
    explicit ServerCheck(const asio::any_io_executor& strand) : ready(strand) {
        ready.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer ready;  // cancelled when the outcome is there
    std::optional<Result<PreparedRequest, ErrorName>> outcome;
};

// `Session::start` without a choice on a blocking worker, awaited under the
// abort rule. An abnormal end of the job is "startup".
asio::awaitable<Result<PreparedRequest, ErrorName>> check_server(std::shared_ptr<SharedEngineSlot> slot,
                                                                 TurnSignal signal) {
    auto check = std::make_shared<ServerCheck>(signal.executor());
    // Hands the outcome to the turn's strand exactly once; a job that the
    // pool drops unrun still ends the wait, as "startup".
    struct Deliver {
        explicit Deliver(std::shared_ptr<ServerCheck> c) : check(std::move(c)) {}
        Deliver(const Deliver&) = delete;
        std::shared_ptr<ServerCheck> check;
        bool done = false;
        void operator()(Result<PreparedRequest, ErrorName> outcome) {
            done = true;
            asio::post(check->ready.get_executor(), [check = check, outcome = std::move(outcome)]() mutable {
                check->outcome = std::move(outcome);
                check->ready.cancel();
            });
        }
        ~Deliver() {
            if (!done) (*this)(std::unexpected(ErrorName::Startup));
        }
    };
    auto deliver = std::make_shared<Deliver>(check);
    asio::post(webapp::Runtime::global().blocking_pool(), [deliver, slot] {
        Result<PreparedRequest, ErrorName> outcome = std::unexpected(ErrorName::Startup);
        try {
            outcome = Session::start(*slot, std::nullopt);
        } catch (...) {
            // The job ended abnormally: "startup", like a job that cannot be joined.
            outcome = std::unexpected(ErrorName::Startup);
        }
        (*deliver)(std::move(outcome));
    });
    auto waker = [weak = std::weak_ptr<ServerCheck>(check)] {
        if (auto c = weak.lock()) c->ready.cancel();
    };
    while (!check->outcome) {
        if (!signal.arm(waker)) co_return std::unexpected(ErrorName::Stopped);
        boost::system::error_code ec;
        co_await check->ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (signal.aborted()) co_return std::unexpected(ErrorName::Stopped);
    }
    co_return std::move(*check->outcome);
}

// Steps 4 and 5 of a turn, on the turn's strand. Everything the turn holds
// lives in this frame and goes with it.
asio::awaitable<TurnOutcome> run_turn(std::shared_ptr<SharedEngineSlot> slot,
                                      std::vector<Message> messages, webapp::Channel tokens,
                                      TurnSignal signal) {
    auto checking = check_server(std::move(slot), signal);
    Result<PreparedRequest, ErrorName> request = co_await std::move(checking);
    if (!request) co_return std::unexpected(request.error());
    auto relaying = relay(std::move(*request), std::move(messages), std::move(tokens), signal);
    TurnOutcome outcome = co_await std::move(relaying);
    signal.disarm();
    co_return outcome;
}

}  // namespace

Task reply(Session& session, std::vector<Message> messages, webapp::Channel tokens) {
    // The turn's waits and its wakers share one strand, so a wake never runs
    // beside the turn's own steps.
    asio::any_io_executor strand = asio::make_strand(webapp::Runtime::global().executor());
    auto [handle, signal] = make_reply_pair(strand);
    if (!session.begin_reply(std::move(handle))) co_return std::unexpected(Failure{ErrorName::Busy});

    auto turn = asio::co_spawn(strand, run_turn(session.engine_slot, std::move(messages), std::move(tokens), signal),
                               asio::use_awaitable);
    TurnOutcome outcome = std::unexpected(ErrorName::Startup);
    try {
        outcome = co_await std::move(turn);
    } catch (...) {
        outcome = std::unexpected(ErrorName::Startup);
    }
    // The turn's frame, with its connection, is gone by now: empty the slot,
    // then answer.
    session.end_reply();
    if (!outcome) co_return std::unexpected(Failure{outcome.error()});
    co_return nlohmann::ordered_json();
}

void stop(Session& session) { session.stop(); }

}  // namespace ossilan::desktop::chat

namespace ossilan::desktop::chat {

void register_commands(Commands& commands, std::vector<CatalogModel> catalog) {
    commands.on_prepare<Session>([catalog](webapp::AppHandle& app, std::string id, Session& session) {
        return prepare(app, std::move(id), session, catalog);
    });
    commands.on_reply<Session, std::vector<Message>>(
        read_messages, [](Session& session, std::vector<Message> messages, webapp::Channel tokens) {
            return reply(session, std::move(messages), std::move(tokens));
        });
    commands.on_stop<Session>([](Session& session) { stop(session); });
}

}  // namespace ossilan::desktop::chat
