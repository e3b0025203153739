// "inspect": what this computer can run and what is already on it.
//
// One blocking job verifies the engine files (one `ComponentProgress` per
// file on the page's channel), probes the hardware, picks the graphics
// adapter to name, measures the free space for the models folder and builds
// one `ModelOffer` per catalog row. Nothing is kept between calls and no lock
// is taken, so it may run while a download runs.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12 with Boost 1.74)

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ossilan/engine/hardware.h>

#include "command_deps.h"
#include "dispatch.h"
#include "setup/catalog.h"

namespace ossilan::desktop {

// The answer of "inspect".
struct SetupReport {
    bool engine = true;                  // a report exists only after a passed engine check
    std::vector<std::string> components; // the manifest's names, ascending
    std::string device;                  // the chosen adapter's name, or empty
    std::optional<std::uint64_t> budget; // MiB; absent when unknown
    std::uint64_t free = 0;              // bytes free for the models folder
    std::vector<ModelOffer> models;      // one per catalog row, in catalog order
};

// {"engine", "components", "device", "budget", "free", "models"} in that order.
nlohmann::ordered_json report_json(const SetupReport& report);

// The adapter to name: among those not excluded, the greatest known free
// graphics memory; a known figure beats an unknown one and on equal figures
// (or two unknown ones) the later adapter wins. Empty when none is left.
std::string choose_device(const std::vector<engine::GraphicsAdapter>& adapters);

// The report for `models_folder`: "runtime" when the engine check fails
// (nothing else is measured then), "storage" when the free space or a row's
// partial download cannot be measured. Blocking worker only.
[[nodiscard]] Result<SetupReport, ErrorName> build_report(const CommandDeps& deps,
                                                          const std::filesystem::path& models_folder,
                                                          const webapp::Channel& progress);

// The body of "inspect": the models folder ("storage"), then `build_report` on
// a blocking worker; a job that cannot be joined is answered "unknown".
Task inspect(std::shared_ptr<const CommandDeps> deps, webapp::AppHandle& app, webapp::Channel progress);

}  // namespace ossilan::desktop
