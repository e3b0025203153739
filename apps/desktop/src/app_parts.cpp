#include "app_parts.h"

namespace ossilan::desktop {

// The setup and chat subsystems have not landed: no state, no body, and the
// exit hook has nothing to shut down. Their commands answer "not found".

void register_states(webapp::Builder&) {}

void register_commands(Commands&) {}

void shutdown(webapp::AppHandle&) {}

}  // namespace ossilan::desktop
