// The fixed values and seams that the command bodies are built with: the
// catalog, the running executable, the hardware probe, the free-space query,
// the download's routing and the chat settings. The product passes
// `product_deps()` (wiring.h); tests and the test host pass their own (a
// test catalog row, a loopback hub, a set budget). Nothing here is read from
// the environment or a file by the product.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <ossilan/engine/hardware.h>
#include <ossilan/fetch/download.h>
#include <ossilan/fetch/http.h>

#include "chat/chat_deps.h"
#include "setup/catalog.h"

namespace ossilan::desktop {

struct CommandDeps {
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
    chat::ChatDeps chat;
};

}  // namespace ossilan::desktop
