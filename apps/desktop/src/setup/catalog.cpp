/*
 * Holds the catalog rows and the pure rules over them: finding a row by id, turning a row into a
 * memory need in MiB, choosing why a model is blocked, and encoding a ModelOffer as JSON. None of
 * these functions read the system; callers pass in the budget and the remaining and free byte
 * counts they measured.
 */
#include "setup/catalog.h"

namespace ossilan::desktop {

// Each row gives, in CatalogModel's field order: id, display name, URL pinned to one revision,
// digest text, exact file size, and key-value bytes per token.
const std::array<CatalogModel, 2> CATALOG = {{
    {"compact", "LFM2.5 1.2B",
     "https://huggingface.co/torvanel/LFM2.5-1.2B-Instruct-Uncensored-GGUF/resolve/"
     "9524013e4acd8e382dff76e5605b6c2376198237/LFM2.5-1.2B-Instruct-Uncensored-Q4_K_M.gguf",
     "68acd89a0b21a5b6659535663961923fe7e7efc7e9ffa09ac745408af05eaeeb", 730'895'520, 12'288},
    {"extended", "LFM2.5 2.6B",
     "https://huggingface.co/torvanel/LFM2.5-2.6B-Uncensored-GGUF/resolve/"
     "7a656f302fc356f966d99cbfa90ab415fd02df58/LFM2.5-2.6B-Uncensored-Q4_K_M.gguf",
     "924ea2c3e03c60d10ebf255cfb00bc93eeecf8ea7bb791250c84f1dbf3cc0034", 1'674'454'432, 16'384},
}};

// A linear scan in row order: with duplicate ids the first row wins, and an empty span always
// gives "missing".
Result<CatalogModel, ErrorName> lookup_model(std::string_view id, std::span<const CatalogModel> rows) {
    for (const CatalogModel& row : rows)
        if (row.id == id) return row;
    return std::unexpected(ErrorName::Missing);
}

std::uint64_t memory_need(const CatalogModel& model) {
    // For "compact": 730,895,520 + 12,288 × 16,384 = 932,222,112 bytes. That is 889 MiB plus
    // 38,048 bytes, so it rounds up to 890, and the need is 890 + 1,792 = 2,682 MiB.
    const std::uint64_t total = model.bytes + model.kv_bytes * context_tokens;
    constexpr std::uint64_t mib = 1u << 20;
    return total / mib + (total % mib != 0 ? 1 : 0) + memory_overhead_mib;
}

std::optional<ErrorName> blocking_reason(std::optional<std::uint64_t> budget_mib, std::uint64_t need_mib,
                                         std::uint64_t remaining_bytes, std::uint64_t free_bytes) {
    // The checks run in this order, so a missing budget hides both other reasons, and a memory
    // shortfall hides a space shortfall.
    if (!budget_mib) return ErrorName::Unknown;
    if (*budget_mib < need_mib) return ErrorName::Memory;
    if (short_of_space(remaining_bytes, free_bytes)) return ErrorName::Space;
    return std::nullopt;
}

// Example: 100 MiB to fetch with 300 MiB free leaves 200 MiB, below the 256 MiB margin, so it is
// short. The subtraction runs only after remaining_bytes <= free_bytes is known.
bool short_of_space(std::uint64_t remaining_bytes, std::uint64_t free_bytes) {
    // remaining + margin > free, written so that it cannot overflow.
    return remaining_bytes != 0 &&
           (remaining_bytes > free_bytes || free_bytes - remaining_bytes < space_margin_bytes);
}

nlohmann::ordered_json offer_json(const ModelOffer& offer) {
    // ordered_json keeps insertion order, so the assignments below fix the key order the page
    // receives.
    nlohmann::ordered_json out;
    out["id"] = offer.model.id;
    out["name"] = offer.model.name;
    out["url"] = offer.model.url;
    out["sha256"] = offer.model.sha256;
    out["bytes"] = offer.model.bytes;
    out["kv_bytes"] = offer.model.kv_bytes;
    out["need"] = offer.need;
    out["installed"] = offer.installed;
    out["partial"] = offer.partial;
    // The key is always present: the error name's text when blocked, JSON null otherwise.
    out["blocked"] = offer.blocked ? nlohmann::ordered_json(std::string(error_name(*offer.blocked)))
                                   : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace ossilan::desktop
