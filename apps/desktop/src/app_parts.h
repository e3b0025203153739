// What `main` builds the application with, in its start-up order: the managed
// states (`Transfer`, then `Session`), the six command bodies and the exit
// hook.
//
// The bodies get their fixed values from `Parts`, handed over when the
// application is built: the product passes `product_parts()`, the test host
// its own (a test catalog row, a loopback hub, a set budget). Nothing here is
// read from the environment or a file by the product.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <ossilan/engine/hardware.h>
#include <ossilan/fetch/download.h>
#include <ossilan/fetch/http.h>
#include <ossilan/webapp/app.h>

#include "chat/session.h"
#include "dispatch.h"
#include "setup/catalog.h"

namespace ossilan::desktop {

struct Parts {
    // The rows every command reads (`CATALOG`).
    std::vector<CatalogModel> catalog;
    // The running executable; its folder holds the "engine" folder. Absent
    // when the system cannot give it.
    std::optional<std::filesystem::path> program;
    // The hardware probe (`engine::probe_hardware`).
    std::function<engine::HardwareReport()> probe_hardware;
    // Bytes free on the volume of a folder (`fetch::available_space`).
    fetch::SpaceProbe available_space;
    // Where the download library connects and whom it trusts; empty in the
    // product (the real hosts and the system's trust store).
    fetch::TestRouting routing;
    // The chat subsystem's launch environment, start seam and read limit;
    // the product keeps the defaults (no extra environment, no seam, 90 s).
    chat::ChatParts chat;
};

// The product's values: `CATALOG`, the running executable, the real probe
// and free-space query, no routing.
Parts product_parts();

// Registers the managed states, in order: `Transfer`, then `Session`.
void register_states(webapp::Builder& builder, const Parts& parts);

// Registers the six command bodies.
void register_commands(Commands& commands, const Parts& parts);

// The exit hook, run on the main thread on the final exit event
// (`Session::shutdown`).
void shutdown(webapp::AppHandle& app);

}  // namespace ossilan::desktop
