// The catalog rows, the lookup, the memory need, the blocking rule and the
// offer record.
#include <gtest/gtest.h>

#include <ossilan/fetch/download.h>
#include <ossilan/fetch/http.h>

#include "setup/catalog.h"

namespace ossilan::desktop {
namespace {

// One mebibyte (1 << 20 = 1048576 bytes), the unit in which the memory-need cases below count
// model and cache sizes.
constexpr std::uint64_t MiB = 1u << 20;

// Pins both catalog rows field by field, so any change to an id, URL, digest or size fails here.
// The loop then checks that each row's URL is on the download library's hub and that a download
// request built from the row is accepted.
TEST(Catalog, TheTwoRowsByteForByte) {
    ASSERT_EQ(CATALOG.size(), 2u);
    EXPECT_EQ(CATALOG[0], (CatalogModel{
        "compact", "LFM2.5 1.2B",
        "https://huggingface.co/torvanel/LFM2.5-1.2B-Instruct-Uncensored-GGUF/resolve/"
        "9524013e4acd8e382dff76e5605b6c2376198237/LFM2.5-1.2B-Instruct-Uncensored-Q4_K_M.gguf",
        "68acd89a0b21a5b6659535663961923fe7e7efc7e9ffa09ac745408af05eaeeb", 730895520, 12288}));
    EXPECT_EQ(CATALOG[1], (CatalogModel{
        "extended", "LFM2.5 2.6B",
        "https://huggingface.co/torvanel/LFM2.5-2.6B-Uncensored-GGUF/resolve/"
        "7a656f302fc356f966d99cbfa90ab415fd02df58/LFM2.5-2.6B-Uncensored-Q4_K_M.gguf",
        "924ea2c3e03c60d10ebf255cfb00bc93eeecf8ea7bb791250c84f1dbf3cc0034", 1674454432, 16384}));
    for (const auto& row : CATALOG) {
        // On the download library's hub, and a request built from it is never refused.
        EXPECT_TRUE(fetch::is_hub_url(row.url)) << row.url;
        EXPECT_TRUE(fetch::DownloadRequest::make(row.url, "/tmp/x.gguf", row.sha256, row.bytes)) << row.id;
    }
}

TEST(Catalog, LookupComparesTheWholeIdByteForByte) {
    struct Case {
        std::string id;
        std::optional<std::size_t> row;
    };
    // The lookup must match the whole id exactly: a change of case, surrounding whitespace, a
    // prefix, an extension or a trailing NUL all give Missing. The last id is built with an
    // explicit length of 8 so that the NUL byte stays in the string.
    const Case cases[] = {
        {"compact", 0}, {"extended", 1},
        {"Compact", std::nullopt}, {"Extended", std::nullopt}, {" compact", std::nullopt},
        {"compact ", std::nullopt}, {"extended\n", std::nullopt}, {"", std::nullopt},
        {"comp", std::nullopt}, {"compactx", std::nullopt}, {std::string("compact\0", 8), std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = lookup_model(c.id);
        if (c.row) {
            ASSERT_TRUE(found) << c.id;
            EXPECT_EQ(*found, CATALOG[*c.row]);
        } else {
            ASSERT_FALSE(found) << c.id;
            EXPECT_EQ(found.error(), ErrorName::Missing);
        }
    }
}

// With explicit rows, the lookup searches only those rows, so "compact" is not found there.
// Without them, it searches CATALOG, where "test" does not exist.
TEST(Catalog, LookupReadsTheRowsItIsGiven) {
    std::vector<CatalogModel> rows = {{"test", "Test", "https://huggingface.co/t/m.gguf", std::string(64, 'a'), 10, 1}};
    EXPECT_EQ(lookup_model("test", rows).value().name, "Test");
    EXPECT_FALSE(lookup_model("compact", rows));
    EXPECT_FALSE(lookup_model("test"));
}

// Together these cases fix the rule: an empty row needs 1792, and each whole MiB of bytes or each
// 64 kv_bytes adds 1, with any remainder rounded up. For compact, 730895520 bytes round up to 698
// and 12288 kv_bytes add 192, so 698 + 192 + 1792 = 2682.
TEST(Catalog, MemoryNeed) {
    EXPECT_EQ(memory_need(CATALOG[0]), 2682u);
    EXPECT_EQ(memory_need(CATALOG[1]), 3645u);
    // Rounded up only when a low bit is set.
    EXPECT_EQ(memory_need(CatalogModel{.bytes = MiB, .kv_bytes = 0}), 1u + 1792u);
    EXPECT_EQ(memory_need(CatalogModel{.bytes = MiB + 1, .kv_bytes = 0}), 2u + 1792u);
    EXPECT_EQ(memory_need(CatalogModel{.bytes = 0, .kv_bytes = 64}), 1u + 1792u);
    EXPECT_EQ(memory_need(CatalogModel{}), 1792u);
}

// The order of the checks is: an unknown budget is Unknown even when nothing remains to fetch;
// then a budget below the need is Memory, even when space is short too; then free space below
// remaining plus 256 MiB is Space. With nothing remaining and nothing free, nothing blocks.
TEST(Catalog, BlockingReasonAtEachBoundary) {
    const std::uint64_t need = 2682;
    const std::uint64_t remaining = 1000;
    const std::uint64_t enough = remaining + 256 * MiB;
    struct Case {
        std::string name;
        std::optional<std::uint64_t> budget;
        std::uint64_t remaining;
        std::uint64_t free;
        std::optional<ErrorName> expected;
    };
    // The last case asks for the maximum uint64 remaining. Adding 256 MiB to it would wrap around
    // to a small number, so the expected Space shows that the sum does not wrap.
    const Case cases[] = {
        {"budget equal to the need", need, remaining, enough, std::nullopt},
        {"budget one below", need - 1, remaining, enough, ErrorName::Memory},
        {"unknown budget", std::nullopt, remaining, enough, ErrorName::Unknown},
        {"unknown budget, nothing to fetch", std::nullopt, 0, 0, ErrorName::Unknown},
        {"memory before space", need - 1, remaining, 0, ErrorName::Memory},
        {"exactly 256 MiB to spare", need, remaining, enough, std::nullopt},
        {"one byte less", need, remaining, enough - 1, ErrorName::Space},
        {"less free than remaining", need, remaining, remaining - 1, ErrorName::Space},
        {"nothing remaining, no free byte", need, 0, 0, std::nullopt},
        {"huge remaining does not wrap", need, ~std::uint64_t{0}, ~std::uint64_t{0}, ErrorName::Space},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blocking_reason(c.budget, need, c.remaining, c.free), c.expected) << c.name;
}

// The budget of 4096 covers the need of 2682, and nothing remains to fetch, so blocked is null.
// The dump also fixes the order of the keys: the catalog fields first, then need, installed,
// partial and blocked.
TEST(Catalog, OfferJsonOfAnInstalledCompactModel) {
    ModelOffer offer{CATALOG[0], memory_need(CATALOG[0]), true, 0,
                     blocking_reason(4096, memory_need(CATALOG[0]), 0, 0)};
    EXPECT_EQ(offer_json(offer).dump(),
              R"({"id":"compact","name":"LFM2.5 1.2B","url":"https://huggingface.co/torvanel/)"
              R"(LFM2.5-1.2B-Instruct-Uncensored-GGUF/resolve/9524013e4acd8e382dff76e5605b6c2376198237/)"
              R"(LFM2.5-1.2B-Instruct-Uncensored-Q4_K_M.gguf","sha256":)"
              R"("68acd89a0b21a5b6659535663961923fe7e7efc7e9ffa09ac745408af05eaeeb","bytes":730895520,)"
              R"("kv_bytes":12288,"need":2682,"installed":true,"partial":0,"blocked":null})");
    // Changing the offer's fields must show in the JSON: partial as a number, installed as false,
    // and the error name written as a lowercase string.
    offer.installed = false;
    offer.partial = 5;
    offer.blocked = ErrorName::Space;
    auto j = offer_json(offer);
    EXPECT_EQ(j["partial"].dump(), "5");
    EXPECT_EQ(j["installed"].dump(), "false");
    EXPECT_EQ(j["blocked"].dump(), R"("space")");
}

}  // namespace
}  // namespace ossilan::desktop
