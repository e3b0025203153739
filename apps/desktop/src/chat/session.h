// The chat subsystem's application-wide state: the one local server that may
// run, the model it was chosen for, and the stop handle of the one reply that
// may be in flight. Created empty at start-up, handed to "prepare", "reply"
// and "stop", emptied of its server at exit.
//
//     auto session = std::make_shared<Session>(settings);
//     auto slot = session->engine_slot;                       // into a blocking job
//     auto request = Session::start(*slot, choice);           // blocking worker only
//     session->stop();                                        // "stop"
//     session->shutdown();                                    // exit hook
//
// Two locks, never held together: the engine-slot lock (held for a whole
// server start and during shut-down) and the reply-slot lock (held only to
// test, store, take out or abort).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <ossilan/base/result.h>
#include <ossilan/engine/supervisor.h>

#include "chat/chat_deps.h"
#include "chat/reply_handle.h"
#include "chat/request.h"
#include "dispatch.h"
#include "setup/catalog.h"

namespace ossilan::desktop::chat {

// The chosen model: a copy of its catalog row and the models folder that
// "prepare" resolved; the file is looked for there at every start.
struct ModelChoice {
    CatalogModel entry;
    std::filesystem::path models_dir;
};

struct EngineSlot {
    // The server replies go to. Destroying it stops the server and waits.
    std::optional<engine::Supervisor> server;
    // The model the next start uses; replaced by every "prepare" that reaches
    // its start, never cleared.
    std::optional<ModelChoice> choice;
};

// The engine slot behind its lock, shared with every blocking job that
// starts a server, with the fixed values such a start needs.
struct SharedEngineSlot {
    SharedEngineSlot(std::optional<std::filesystem::path> program, ChatDeps deps)
        : program(std::move(program)), deps(std::move(deps)) {}

    std::mutex lock;  // the engine-slot lock
    EngineSlot slot;  // guarded by `lock`

    const std::optional<std::filesystem::path> program;  // its folder holds "engine"
    const ChatDeps deps;
};

class Session {
public:
    Session(std::optional<std::filesystem::path> program, ChatDeps deps)
        : engine_slot(std::make_shared<SharedEngineSlot>(std::move(program), std::move(deps))) {}

    const std::shared_ptr<SharedEngineSlot> engine_slot;

    // Makes sure a healthy server runs and gives the request for it, or
    // "missing", "fingerprint", "storage", "startup". With a `choice` the
    // running server is always stopped first and the choice stored, so it
    // stays even if the start fails; without one a healthy server is reused
    // without any check. Holds the engine-slot lock throughout; blocks for as
    // long as a server start takes. Blocking worker only.
    [[nodiscard]] static Result<PreparedRequest, ErrorName> start(SharedEngineSlot& engine_slot,
                                                                 std::optional<ModelChoice> choice);

    // Raises the abort flag of the reply in flight and wakes it; the reply
    // takes its handle out itself. Nothing happens when no reply runs.
    void stop();

    // `stop`, then waits for a start in progress, takes the server out and
    // stops it (returns when its process is gone). The choice stays. Main
    // thread, at exit.
    void shutdown();

    // Stores `handle` unless a reply is in flight: the test and the store are
    // one step. False: busy, nothing stored.
    [[nodiscard]] bool begin_reply(ReplyHandle handle);
    // Empties the reply slot.
    void end_reply();
    bool reply_in_flight();

private:
    std::mutex reply_lock_;                  // the reply-slot lock
    std::optional<ReplyHandle> active_reply_;  // guarded by `reply_lock_`
};

// The server's launch settings for `executable` and the verified `model`:
// the fixed server arguments with "-c" from `context_tokens`, the supervision
// policy, the default log folder, and `deps.server_env`.
engine::SupervisorConfig chat_server_config(const std::filesystem::path& executable,
                                            const std::filesystem::path& model, const ChatDeps& deps);

}  // namespace ossilan::desktop::chat
