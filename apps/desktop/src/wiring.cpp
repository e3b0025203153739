/*
 * Builds the product's values for the command bodies, then registers the managed states, the
 * command bodies and the exit hook against those values. `register_commands` copies the values
 * once into a shared constant that each command closure holds, so every body sees the same values
 * for as long as any closure lives. `shutdown` reaches the chat session through the app's state
 * lookup and needs `register_states` to have run for it to find one.
 */
#include "wiring.h"

#include <ossilan/fetch/space.h>

#include "chat/commands.h"
#include "setup/engine_files.h"
#include "setup/inspect.h"
#include "setup/pull.h"
#include "setup/transfer.h"

namespace ossilan::desktop {

CommandDeps product_deps() {
    CommandDeps deps;
    // The rows are copied, so `deps.catalog` owns its own vector and does not depend on `CATALOG`
    // afterwards.
    deps.catalog.assign(CATALOG.begin(), CATALOG.end());
    deps.program = running_program();
    // Wrapped in lambdas so the probe and the free-space query are plain callable fields that can
    // be replaced by other callables of the same shape.
    deps.probe_hardware = [] { return engine::probe_hardware(); };
    deps.available_space = [](const std::filesystem::path& p) { return fetch::available_space(p); };
    return deps;
}

// `Transfer`, then `Session`, both empty.
void register_states(webapp::Builder& builder, const CommandDeps& deps) {
    builder.manage(std::make_shared<Transfer>());
    builder.manage(std::make_shared<chat::Session>(deps.program, deps.chat));
}

void register_commands(Commands& commands, const CommandDeps& deps) {
    // One copy shared by every closure below; each closure keeps it alive, so the values outlive
    // this call and `deps`.
    auto shared = std::make_shared<const CommandDeps>(deps);
    commands.on_inspect([shared](webapp::AppHandle& app, webapp::Channel progress) -> Task {
        return inspect(shared, app, std::move(progress));
    });
    commands.on_pull<Transfer>([shared](webapp::AppHandle& app, Transfer& state, std::string id,
                                        std::uint64_t offset, webapp::Channel progress) -> Task {
        return pull(shared, app, state, std::move(id), offset, std::move(progress));
    });
    commands.on_transfer<Transfer, Action>(parse_action, transfer);
    chat::register_commands(commands, deps.catalog);
}

// The reply in flight is aborted and the server stopped; returns once its
// process is gone.
void shutdown(webapp::AppHandle& app) {
    // `state` gives a pointer that may be null when no session was managed; then there is nothing
    // to stop.
    if (auto* session = app.state<chat::Session>()) session->shutdown();
}

}  // namespace ossilan::desktop
