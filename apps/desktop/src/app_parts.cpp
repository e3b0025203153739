/*
 * Assembles the desktop application from one Parts value. product_parts fills it with the
 * product's values. register_states and register_commands then hand its fields to the managed
 * states and command bodies, and shutdown stops the chat session at exit.
 */
#include "app_parts.h"

#include <ossilan/fetch/space.h>

#include "chat/commands.h"
#include "setup/engine_files.h"
#include "setup/inspect.h"
#include "setup/pull.h"
#include "setup/transfer.h"

namespace ossilan::desktop {

Parts product_parts() {
    Parts parts;
    parts.catalog.assign(CATALOG.begin(), CATALOG.end());
    parts.program = running_program();
    parts.probe_hardware = [] { return engine::probe_hardware(); };
    parts.available_space = [](const std::filesystem::path& p) { return fetch::available_space(p); };
    return parts;
}

void register_states(webapp::Builder& builder, const Parts& parts) {
    builder.manage(std::make_shared<Transfer>());
    builder.manage(std::make_shared<chat::Session>(parts.program, parts.chat));
}

void register_commands(Commands& commands, const Parts& parts) {
    // The copy is held in a shared pointer owned by the inspect and pull bodies, so they can go on
    // reading it after the caller's parts are gone.
    auto shared = std::make_shared<const Parts>(parts);
    commands.on_inspect([shared](webapp::AppHandle& app, webapp::Channel progress) -> Task {
        return inspect(shared, app, std::move(progress));
    });
    commands.on_pull<Transfer>([shared](webapp::AppHandle& app, Transfer& state, std::string id,
                                        std::uint64_t offset, webapp::Channel progress) -> Task {
        return pull(shared, app, state, std::move(id), offset, std::move(progress));
    });
    commands.on_transfer<Transfer, Action>(parse_action, transfer);
    chat::register_commands(commands, parts.catalog);
}

// The reply in flight is aborted and the server stopped; returns once its
// process is gone.
void shutdown(webapp::AppHandle& app) {
    // Does nothing when no chat session state was registered.
    if (auto* session = app.state<chat::Session>()) session->shutdown();
}

}  // namespace ossilan::desktop
