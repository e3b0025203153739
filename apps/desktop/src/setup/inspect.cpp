/*
 * Builds the answer of the "inspect" command: a coroutine resolves the models folder, runs the
 * measuring job on a blocking worker and turns the finished report into ordered JSON. The job
 * checks the engine first, then reads the hardware, the free space and, for each catalog row,
 * whether the model file is present and how many bytes of a partial download exist. Each offer's
 * blocking reason is computed from those same budget and free-space figures.
 */
#include "setup/inspect.h"

#include <ossilan/fetch/download.h>
#include <ossilan/webapp/runtime.h>

#include "setup/engine_files.h"
#include "setup/models.h"

namespace ossilan::desktop {

namespace fs = std::filesystem;

nlohmann::ordered_json report_json(const SetupReport& report) {
    nlohmann::ordered_json out;
    out["engine"] = report.engine;
    out["components"] = report.components;
    out["device"] = report.device;
    // An unknown budget is written as JSON null instead of being left out, so the key order stays
    // fixed.
    out["budget"] = report.budget ? nlohmann::ordered_json(*report.budget) : nlohmann::ordered_json(nullptr);
    out["free"] = report.free;
    out["models"] = nlohmann::ordered_json::array();
    for (const ModelOffer& offer : report.models) out["models"].push_back(offer_json(offer));
    return out;
}

std::string choose_device(const std::vector<engine::GraphicsAdapter>& adapters) {
    const engine::GraphicsAdapter* candidate = nullptr;
    for (const auto& adapter : adapters) {
        if (adapter.excluded) continue;
        // The candidate is kept only when its figure is known and this adapter's is unknown or
        // smaller; e.g. free MiB 4096, unknown, 8192 keeps 4096 over the unknown one, then moves
        // to 8192.
        const bool keep = candidate && candidate->vram_free.mib &&
                          (!adapter.vram_free.mib || *adapter.vram_free.mib < *candidate->vram_free.mib);
        if (!keep) candidate = &adapter;
    }
    return candidate ? candidate->adapter_name : std::string();
}

Result<SetupReport, ErrorName> build_report(const CommandDeps& deps, const fs::path& models_folder,
                                            const webapp::Channel& progress) {
    SetupReport report;
    report.components = OSSILAN_TRY(check_engine_with_progress(deps.program, progress)).components;
    const engine::HardwareReport hardware = deps.probe_hardware();
    report.device = choose_device(hardware.adapters);
    report.budget = hardware.budget_mib;
    auto free = deps.available_space(models_folder);
    if (!free) return std::unexpected(ErrorName::Storage);
    report.free = *free;

    for (const CatalogModel& row : deps.catalog) {
        auto request = model_request(row, models_folder);
        if (!request) return std::unexpected(ErrorName::Storage);
        std::error_code ec;
        // A failed status check counts as not installed instead of failing the report.
        const bool installed = fs::is_regular_file(request->destination(), ec);
        auto partial = fetch::resume_offset(*request);
        if (!partial) return std::unexpected(ErrorName::Storage);
        const std::uint64_t need = memory_need(row);
        // Bytes still to fetch: 0 when installed, otherwise e.g. 1000 in total with 400 partial
        // gives 600.
        const std::uint64_t remaining = installed ? 0 : row.bytes - *partial;
        report.models.push_back(
            ModelOffer{row, need, installed, *partial, blocking_reason(report.budget, need, remaining, report.free)});
    }
    return report;
}

Task inspect(std::shared_ptr<const CommandDeps> deps, webapp::AppHandle& app, webapp::Channel progress) {
    auto folder = models_dir(app);
    if (!folder) co_return std::unexpected(Failure{folder.error()});
    auto job = [deps, dir = *folder, progress] { return build_report(*deps, dir, progress); };
    // The result is nested: the outer one is the worker's join, the inner one is build_report's
    // error name.
    auto joined = co_await webapp::spawn_blocking(job);
    if (!joined) co_return std::unexpected(Failure{joined.error()});
    if (!*joined) co_return std::unexpected(Failure{joined->error()});
    co_return report_json(**joined);
}

}  // namespace ossilan::desktop
