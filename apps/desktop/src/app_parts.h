// The parts of the program that the command subsystems add as they land: the
// managed states (`Transfer`, then `Session`), the command bodies and the exit
// hook. `main` calls these in its start-up order; each subsystem adds its lines
// in app_parts.cpp and nowhere else.
#pragma once

#include <ossilan/webapp/app.h>

#include "dispatch.h"

namespace ossilan::desktop {

// Registers the managed states, in order: `Transfer`, then `Session`.
void register_states(webapp::Builder& builder);

// Registers every command body that exists.
void register_commands(Commands& commands);

// The exit hook, run on the main thread on the final exit event
// (`Session::shutdown`).
void shutdown(webapp::AppHandle& app);

}  // namespace ossilan::desktop
