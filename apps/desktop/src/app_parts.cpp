#include "app_parts.h"

#include <ossilan/fetch/space.h>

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

// The chat subsystem has not landed: no `Session`, no body, and the exit hook
// has nothing to shut down. Its commands answer "not found".

void register_states(webapp::Builder&, const Parts&) {}

void register_commands(Commands&, const Parts&) {}

void shutdown(webapp::AppHandle&) {}

}  // namespace ossilan::desktop
