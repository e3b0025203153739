// The model catalog: the two language models the program knows, the context
// length and memory need of a model, the rule that blocks a model for lack of
// memory or disk space, and `ModelOffer`, the per-model status that "inspect"
// sends to the page.
//
//     auto row = OSSILAN_TRY(lookup_model(id, deps.catalog));   // "missing"
//     std::uint64_t need = memory_need(row);                     // MiB
//     auto blocked = blocking_reason(budget, need, remaining, free);
//
// The commands read the rows handed to them when the application is built
// (`CommandDeps::catalog`); the product hands them `CATALOG`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <ossilan/base/result.h>

#include "dispatch.h"

namespace ossilan::desktop {

// One catalog row. Rows never change while the program runs.
struct CatalogModel {
    std::string id;        // the key the page and the commands use
    std::string name;      // display name
    std::string url;       // HTTPS URL of the GGUF file, pinned to one revision
    std::string sha256;    // digest text: 64 lower-case hexadecimal digits
    std::uint64_t bytes = 0;     // exact file size
    std::uint64_t kv_bytes = 0;  // key-value cache bytes per token of context

    friend bool operator==(const CatalogModel&, const CatalogModel&) = default;
};

// The two rows, "compact" then "extended". Their URLs are on the download
// library's model hub (`fetch::hub_prefix`).
extern const std::array<CatalogModel, 2> CATALOG;

// Context length in tokens for every model: the server's "-c" and the
// multiplier of `kv_bytes`.
inline constexpr std::uint64_t context_tokens = 16384;

// MiB added to every model's memory need.
inline constexpr std::uint64_t memory_overhead_mib = 1792;

// Free bytes that must remain beside a download.
inline constexpr std::uint64_t space_margin_bytes = 268'435'456;  // 256 MiB

// The row whose `id` equals `id` byte for byte (no trimming, no case folding),
// or "missing".
[[nodiscard]] Result<CatalogModel, ErrorName> lookup_model(std::string_view id,
                                                          std::span<const CatalogModel> rows = CATALOG);

// MiB a model needs: its file plus its key-value cache for `context_tokens`,
// rounded up to whole MiB, plus `memory_overhead_mib`.
std::uint64_t memory_need(const CatalogModel& model);

// Whether fetching `remaining_bytes` would leave less than 256 MiB of
// `free_bytes`; never when nothing remains to fetch.
bool short_of_space(std::uint64_t remaining_bytes, std::uint64_t free_bytes);

// Why a model cannot be used here, the first rule that matches: no budget
// ("unknown"), a budget below the need ("memory"), or bytes still to fetch
// that would leave less than 256 MiB free ("space"). Nothing when it can.
std::optional<ErrorName> blocking_reason(std::optional<std::uint64_t> budget_mib, std::uint64_t need_mib,
                                         std::uint64_t remaining_bytes, std::uint64_t free_bytes);

// The status of one row as "inspect" reports it.
struct ModelOffer {
    CatalogModel model;
    std::uint64_t need = 0;     // MiB, `memory_need`
    bool installed = false;     // the model file is there (not verified)
    std::uint64_t partial = 0;  // bytes of a resumable partial download
    std::optional<ErrorName> blocked;
};

// {"id", "name", "url", "sha256", "bytes", "kv_bytes", "need", "installed",
// "partial", "blocked"} in that order; integers, and null for no `blocked`.
nlohmann::ordered_json offer_json(const ModelOffer& offer);

}  // namespace ossilan::desktop
