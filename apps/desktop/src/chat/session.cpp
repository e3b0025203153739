#include "chat/session.h"

#include "setup/engine_files.h"
#include "setup/models.h"

namespace ossilan::desktop::chat {

engine::SupervisorConfig chat_server_config(const std::filesystem::path& executable,
                                            const std::filesystem::path& model, const ChatDeps& deps) {
    // The engine library's program settings are the fixed launch policy
    // (60 s readiness, 200 ms probes and back-off doubling, 2 s grace, a 1 MiB
    // log kept three times, two restarts) and the default log folder.
    engine::SupervisorConfig config = engine::program_supervisor_config(executable, model);
    config.extra_args = engine::server_args(static_cast<std::uint32_t>(context_tokens));
    config.extra_env = deps.server_env;
    return config;
}

Result<PreparedRequest, ErrorName> Session::start(SharedEngineSlot& shared,
                                                  std::optional<ModelChoice> choice) {
    std::lock_guard lock(shared.lock);
    EngineSlot& slot = shared.slot;

    if (choice) {
        // A choice always restarts: the old server is gone before anything
        // is checked, and the new choice stays whatever happens next.
        slot.server.reset();
        slot.choice = std::move(choice);
    }

    const bool reuse = slot.server && !slot.server->failure();
    if (!reuse) {
        auto executable = locate_engine(shared.program);
        if (!executable) return std::unexpected(ErrorName::Missing);
        if (!slot.choice) return std::unexpected(ErrorName::Missing);
        auto model = OSSILAN_TRY(verify_model(slot.choice->entry, slot.choice->models_dir));

        if (shared.deps.before_server_start) shared.deps.before_server_start();
        auto started = engine::Supervisor::start(chat_server_config(*executable, model, shared.deps));
        // The engine's failure text stays here; a failed server kept from
        // earlier stays in the slot until a start succeeds.
        if (!started) return std::unexpected(ErrorName::Startup);

        std::optional<engine::Supervisor> failed;
        failed.swap(slot.server);
        slot.server.emplace(std::move(*started));
        failed.reset();  // quick: its supervisor thread has already ended
    }

    return PreparedRequest{slot.server->port(), slot.server->api_key(), shared.deps.read_timeout};
}

void Session::stop() {
    std::lock_guard lock(reply_lock_);
    if (active_reply_) active_reply_->abort();
}

void Session::shutdown() {
    stop();
    std::lock_guard lock(engine_slot->lock);
    std::optional<engine::Supervisor> server;
    server.swap(engine_slot->slot.server);
    // Destroyed under the lock: returns once the server process is gone.
    server.reset();
}

bool Session::begin_reply(ReplyHandle handle) {
    std::lock_guard lock(reply_lock_);
    if (active_reply_) return false;
    active_reply_.emplace(std::move(handle));
    return true;
}

void Session::end_reply() {
    std::optional<ReplyHandle> taken;
    {
        std::lock_guard lock(reply_lock_);
        taken.swap(active_reply_);
    }
}

bool Session::reply_in_flight() {
    std::lock_guard lock(reply_lock_);
    return active_reply_.has_value();
}

}  // namespace ossilan::desktop::chat
