// What `main` builds the application with, in its start-up order: the managed
// states (`Transfer`, then `Session`), the six command bodies and the exit
// hook. The bodies get their fixed values from `CommandDeps` (command_deps.h),
// handed over when the application is built.
#pragma once

#include <ossilan/webapp/app.h>

#include "command_deps.h"
#include "dispatch.h"

namespace ossilan::desktop {

// The product's values: `CATALOG`, the running executable, the real probe
// and free-space query, no routing.
CommandDeps product_deps();

// Registers the managed states, in order: `Transfer`, then `Session`.
void register_states(webapp::Builder& builder, const CommandDeps& deps);

// Registers the six command bodies.
void register_commands(Commands& commands, const CommandDeps& deps);

// The exit hook, run on the main thread on the final exit event
// (`Session::shutdown`).
void shutdown(webapp::AppHandle& app);

}  // namespace ossilan::desktop
