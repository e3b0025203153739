#include "app_parts.h"

#include <ossilan/fetch/space.h>

#include "chat/commands.h"
#include "setup/engine_files.h"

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
    builder.manage(std::make_shared<chat::Session>(parts.program, parts.chat));
}

void register_commands(Commands& commands, const Parts& parts) {
    chat::register_commands(commands, parts.catalog);
}

// The reply in flight is aborted and the server stopped; returns once its
// process is gone.
void shutdown(webapp::AppHandle& app) {
    if (auto* session = app.state<chat::Session>()) session->shutdown();
}

}  // namespace ossilan::desktop
