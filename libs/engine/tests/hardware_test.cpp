// The hardware probe: adapter classification, the budget rules, the summary,
// and the NVML enumeration against a fake management library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hardware_probe.h"
#include "ossilan/engine/hardware.h"
#include "test_support.h"

namespace ossilan::engine {
namespace {

using namespace std::chrono_literals;
using detail::mib;

// One row of the classification table: the name doubles as the test name, `facts` is what the
// probe would have read for one adapter, and `excluded`/`note` are the expected verdict; an empty
// `note` means the result must carry no note at all.
struct ClassifyCase {
    const char* name;
    AdapterFacts facts;
    bool excluded;
    std::optional<std::string> note;
};

// gtest uses this overload when it prints a failing parameter, so a failure shows the row name
// instead of a byte dump of the struct.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

// Checks both fields of each row; the note is compared as an optional, so a note on a row that
// expects none fails the test.
TEST_P(Classify, Row) {
    const auto& c = GetParam();
    const auto got = classify_adapter(c.facts);
    EXPECT_EQ(got.excluded, c.excluded);
    EXPECT_EQ(got.adapter_note, c.note);
}

// Short names for the adapter's own answer to whether it is integrated; `Unknown` rows exercise
// the fallback rules, while `Yes`/`No` rows show when that answer wins and when it does not.
constexpr auto Yes = Integration::Yes;
constexpr auto No = Integration::No;
constexpr auto Unknown = Integration::Unknown;
// 2^30, so `8 * GiB` prints as 8589934592 in the expected notes.
constexpr std::uint64_t GiB = 1ull << 30;

// Facts are positional: dedicated total, free, shared, vendor id, device id, integration answer.
// Rules the rows pin: a free reading of 0 counts as read (intel_discrete_last_in_list) but a
// missing one excludes; an explicit `No` keeps a listed AMD APU id; Intel keeps only listed
// discrete ids, even when it says `Yes`; device ids print in lower-case hex. The byte clause names
// shared memory when known, else the total: 985x row gives 2147483648 from shared,
// amd_said_integrated 8589934592 from total, and all-unknown rows drop the clause.
INSTANTIATE_TEST_SUITE_P(
    Rows, Classify,
    ::testing::Values(
        ClassifyCase{"nvidia_dedicated", {8 * GiB, 0, std::nullopt, 0x10DE, 0, No}, false, std::nullopt},
        ClassifyCase{"nvidia_total_zero", {0, 0, std::nullopt, 0x10DE, 0, No}, true,
                     "NVIDIA adapter present but VRAM was not readable from NVML"},
        ClassifyCase{"nvidia_free_unknown", {GiB, std::nullopt, std::nullopt, 0x10DE, 0, No}, true,
                     "NVIDIA adapter present but VRAM was not readable from NVML"},
        ClassifyCase{"amd_apu_listed", {536870912, std::nullopt, std::nullopt, 0x1002, 0x1681, Unknown}, true,
                     "integrated graphics (AMD APU, device 0x1681); carved memory is system RAM; 536870912 bytes are "
                     "not a graphics budget"},
        ClassifyCase{"amd_apu_range_983x", {std::nullopt, std::nullopt, std::nullopt, 0x1002, 0x9838, Unknown}, true,
                     "integrated graphics (AMD APU, device 0x9838); carved memory is system RAM"},
        ClassifyCase{"amd_apu_range_985x_shared_wins", {GiB, GiB, 2 * GiB, 0x1002, 0x985F, Unknown}, true,
                     "integrated graphics (AMD APU, device 0x985f); carved memory is system RAM; 2147483648 bytes "
                     "are not a graphics budget"},
        ClassifyCase{"amd_said_integrated", {8 * GiB, GiB, std::nullopt, 0x1002, 0x73BF, Yes}, true,
                     "integrated graphics (AMD APU, device 0x73bf); carved memory is system RAM; 8589934592 bytes "
                     "are not a graphics budget"},
        ClassifyCase{"amd_listed_but_said_discrete", {8 * GiB, GiB, std::nullopt, 0x1002, 0x1681, No}, false,
                     std::nullopt},
        ClassifyCase{"amd_unknown_no_shared", {8 * GiB, GiB, std::nullopt, 0x1002, 0x73BF, Unknown}, false,
                     std::nullopt},
        ClassifyCase{"amd_unknown_shared_and_dedicated", {8 * GiB, GiB, GiB, 0x1002, 0x73BF, Unknown}, false,
                     std::nullopt},
        ClassifyCase{"amd_unknown_shared_no_free", {8 * GiB, std::nullopt, GiB, 0x1002, 0x73BF, Unknown}, true,
                     "integrated graphics (AMD APU, device 0x73bf); carved memory is system RAM; 1073741824 bytes "
                     "are not a graphics budget"},
        ClassifyCase{"amd_discrete_unreadable", {std::nullopt, std::nullopt, std::nullopt, 0x1002, 0x73BF, No}, true,
                     "AMD adapter present but dedicated VRAM was not readable"},
        ClassifyCase{"intel_discrete", {16 * GiB, GiB, std::nullopt, 0x8086, 0x56A0, Yes}, false, std::nullopt},
        ClassifyCase{"intel_discrete_last_in_list", {16 * GiB, 0, std::nullopt, 0x8086, 0xE212, Unknown}, false,
                     std::nullopt},
        ClassifyCase{"intel_discrete_unreadable", {16 * GiB, std::nullopt, std::nullopt, 0x8086, 0x4905, No}, true,
                     "Intel adapter present but free VRAM was not readable"},
        ClassifyCase{"intel_igpu_sized", {GiB, GiB, std::nullopt, 0x8086, 0x4680, No}, true,
                     "integrated graphics (Intel iGPU, vendor 0x8086); 1073741824 bytes of shared system memory is "
                     "not VRAM"},
        ClassifyCase{"intel_igpu_unsized", {std::nullopt, std::nullopt, std::nullopt, 0x8086, 0x4680, Unknown}, true,
                     "integrated graphics (Intel iGPU, vendor 0x8086); shared system memory is not VRAM"},
        ClassifyCase{"apple_sized", {std::nullopt, std::nullopt, 4 * GiB, 0x106B, 0, Yes}, true,
                     "integrated graphics (Apple); shared system memory is not VRAM; 4294967296 bytes are not a "
                     "graphics budget"},
        ClassifyCase{"apple_unsized", {std::nullopt, std::nullopt, std::nullopt, 0x106B, 0, Unknown}, true,
                     "integrated graphics (Apple); shared system memory is not VRAM"},
        ClassifyCase{"virtual_1234", {GiB, GiB, std::nullopt, 0x1234, 0, No}, true, "virtual display adapter (vendor 0x1234)"},
        ClassifyCase{"virtual_1414", {GiB, GiB, std::nullopt, 0x1414, 0, No}, true, "virtual display adapter (vendor 0x1414)"},
        ClassifyCase{"virtual_15ad", {GiB, GiB, std::nullopt, 0x15AD, 0, No}, true, "virtual display adapter (vendor 0x15ad)"},
        ClassifyCase{"virtual_1af4", {GiB, GiB, std::nullopt, 0x1AF4, 0, No}, true, "virtual display adapter (vendor 0x1af4)"},
        ClassifyCase{"virtual_1b36", {GiB, GiB, std::nullopt, 0x1B36, 0, No}, true, "virtual display adapter (vendor 0x1b36)"},
        ClassifyCase{"virtual_80ee", {GiB, GiB, std::nullopt, 0x80EE, 0, No}, true, "virtual display adapter (vendor 0x80ee)"},
        ClassifyCase{"unsupported", {GiB, GiB, std::nullopt, 0x5143, 0, No}, true,
                     "unsupported display adapter (vendor 0x5143)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks every id in both lists, plus ids next to them, so a typo in either table or an off-by-one
// range bound shows up here rather than on a user's machine.
TEST(Classify, EveryListedIdIsMatchedAndNeighboursAreNot) {
    // Each id must be excluded as an AMD APU even with a readable 8 GiB total and 1 GiB free and
    // no integration answer, so the list alone decides.
    const std::uint16_t amd_apus[] = {
        0x1114, 0x1304, 0x1305, 0x1306, 0x1307, 0x1309, 0x130A, 0x130B, 0x130C, 0x130D, 0x130E, 0x130F,
        0x1310, 0x1311, 0x1312, 0x1313, 0x1315, 0x1316, 0x1317, 0x1318, 0x131B, 0x131C, 0x131D, 0x13C0,
        0x13DA, 0x13DB, 0x13F9, 0x13FA, 0x13FE, 0x1435, 0x143F, 0x1506, 0x150E, 0x1586, 0x15BF, 0x15C8,
        0x15D8, 0x15DD, 0x15E7, 0x1636, 0x1638, 0x163F, 0x164C, 0x164D, 0x164E, 0x164F, 0x1681, 0x1900,
        0x1901, 0x1902, 0x9870, 0x9874, 0x9875, 0x9876, 0x9877, 0x98E4};
    // Each listed Intel id must be kept as a discrete card under the same facts.
    const std::uint16_t intel_discrete[] = {
        0x4905, 0x4906, 0x4907, 0x4908, 0x5690, 0x5691, 0x5692, 0x5693, 0x5694, 0x5695, 0x5696,
        0x5697, 0x56A0, 0x56A1, 0x56A2, 0x56A3, 0x56A4, 0x56A5, 0x56A6, 0x56B0, 0x56B1, 0x56B2,
        0x56B3, 0x56BA, 0x56BB, 0x56BC, 0x56BD, 0xE202, 0xE20B, 0xE20C, 0xE20D, 0xE212};
    // Pinning the lengths stops an entry from vanishing from these arrays without the test
    // noticing.
    EXPECT_EQ(std::size(amd_apus), 56u);
    EXPECT_EQ(std::size(intel_discrete), 32u);
    for (auto id : amd_apus)
        EXPECT_TRUE(classify_adapter({8 * GiB, GiB, std::nullopt, 0x1002, id, Unknown}).excluded) << std::hex << id;
    for (auto id : intel_discrete)
        EXPECT_FALSE(classify_adapter({8 * GiB, GiB, std::nullopt, 0x8086, id, Unknown}).excluded) << std::hex << id;
    // Neighbours of listed AMD ids and of the 0x9838/0x985F cases from the table must stay usable
    // cards.
    for (std::uint16_t id : {0x1303, 0x1308, 0x1314, 0x9871, 0x9829, 0x9840, 0x9860})
        EXPECT_FALSE(classify_adapter({8 * GiB, GiB, std::nullopt, 0x1002, id, Unknown}).excluded) << std::hex << id;
    // Intel ids next to the list ends must fall to the integrated rule and be excluded.
    for (std::uint16_t id : {0x4904, 0x4909, 0x56A7, 0xE201, 0xE213})
        EXPECT_TRUE(classify_adapter({8 * GiB, GiB, std::nullopt, 0x8086, id, Unknown}).excluded) << std::hex << id;
}

// The summary is compared word for word, so these strings must match what the report produces
// exactly.
const char* const sentence_unchecked = "This computer has not been checked, so nothing is assumed.";
const char* const sentence_card = "A graphics card is available.";
const char* const sentence_cpu =
    "No graphics card we can use. Ossilan will run on the processor instead. Replies are slower, but everything works.";

// With no cards the budget is 60% of total memory in MiB, rounded down.
TEST(Budget, ProcessorOnlyUsesSixtyPercentOfTheMemory) {
    // Sizes here are in MiB; the loop turns them into bytes before the call.
    struct Case { std::optional<std::uint64_t> total_mib; std::optional<std::uint64_t> disk; std::optional<std::uint64_t> budget; const char* summary; };
    // 16000 × 60 / 100 = 9600; 16383 × 60 / 100 = 9829.8, kept as 9829. An unknown total gives no
    // budget, yet a known disk still earns the processor sentence; only when both are unknown does
    // the unchecked sentence appear.
    const Case cases[] = {
        {16'000, 100, 9'600, sentence_cpu},
        {16'383, 100, 9'829, sentence_cpu},
        {std::nullopt, 100, std::nullopt, sentence_cpu},
        {std::nullopt, std::nullopt, std::nullopt, sentence_unchecked},
    };
    for (const auto& c : cases) {
        // The third argument is the NVML card list, empty here, which forces the processor-only
        // path.
        const auto r = detail::assemble_report(c.total_mib ? std::optional(*c.total_mib * mib) : std::nullopt,
                                               c.disk ? std::optional(*c.disk * mib) : std::nullopt, {});
        EXPECT_TRUE(r.processor_only);
        EXPECT_EQ(r.budget_mib, c.budget);
        EXPECT_EQ(r.summary, c.summary);
        // The status must follow the input alone: Measured exactly when a total was passed in.
        EXPECT_EQ(r.total_memory.probe_status, c.total_mib ? ProbeStatus::Measured : ProbeStatus::Unmeasured);
        EXPECT_EQ(r.total_memory.mib, c.total_mib);
    }
    // UINT64_MAX / mib is about 1.76e13, and times 60 that still fits in 64 bits, so the expected
    // value is computed in the same divide-first order and the test catches any overflow in a
    // multiply-first version.
    const auto huge = detail::assemble_report(UINT64_MAX, std::nullopt, {});
    EXPECT_EQ(huge.budget_mib, (UINT64_MAX / mib) * 60 / 100);
}

// Cards are given as name, total MiB and free MiB.
TEST(Budget, TheLargestFreeMemoryOfAUsableCardWinsWhateverTheOrder) {
    const std::vector<detail::NvmlCard> cards = {{"a", 4096, 3000}, {"b", 8192, 5000}, {"tiny", 0, 0}};
    // Runs the list as given and reversed, so a result that depends on picking the first or last
    // card fails one of the two runs.
    for (auto order : {cards, std::vector<detail::NvmlCard>{cards[2], cards[1], cards[0]}}) {
        // 64000 MiB of memory would give a 38400 MiB processor budget, so the expected 5000 proves
        // the card's free memory decides instead.
        const auto r = detail::assemble_report(64'000 * mib, 1 * mib, order);
        EXPECT_EQ(r.budget_mib, 5000u);
        EXPECT_FALSE(r.processor_only);
        EXPECT_EQ(r.summary, sentence_card);
    }
    const auto one = detail::assemble_report(16'000 * mib, std::nullopt, {{"card", 8192, 7000}});
    ASSERT_EQ(one.adapters.size(), 1u);
    // Each measured value carries the name of the NVML call it came from, and the last field says
    // the card is not excluded.
    EXPECT_EQ(one.adapters[0], (GraphicsAdapter{"card", {8192, "nvml:DeviceGetMemoryInfo.total", ProbeStatus::Measured},
                                                {7000, "nvml:DeviceGetMemoryInfo.free", ProbeStatus::Measured},
                                                std::nullopt, false}));
    EXPECT_EQ(one.budget_mib, 7000u);
    // A card below 1 MiB is kept but excluded; the budget falls back to memory.
    const auto tiny = detail::assemble_report(16'000 * mib, std::nullopt, {{"tiny", 0, 0}});
    // The excluded card still appears in `adapters`; it is only left out of the budget.
    ASSERT_EQ(tiny.adapters.size(), 1u);
    EXPECT_TRUE(tiny.adapters[0].excluded);
    EXPECT_EQ(tiny.adapters[0].adapter_note, "NVIDIA adapter present but VRAM was not readable from NVML");
    // 60% of 16000 MiB, the same number as the processor-only case.
    EXPECT_EQ(tiny.budget_mib, 9'600u);
    EXPECT_EQ(tiny.summary, sentence_cpu);
}

// Runs the probe against the fake library in one scenario and records its calls.
class FakeNvml : public ::testing::Test {
protected:
    // `library` and `limit` default to the fake library and a two-second enumeration allowance;
    // tests override them to load other libraries or to leave no time.
    HardwareReport probe(const std::string& scenario, std::string library = FAKE_NVML_PATH,
                         std::chrono::nanoseconds limit = 2s) {
        ::setenv("FAKE_NVML_SCENARIO", scenario.c_str(), 1);
        ::setenv("FAKE_NVML_CALLS", calls_path().c_str(), 1);
        // Injects memory and disk readers so every scenario sees the same 16000 MiB and 50000 MiB,
        // which keeps the memory budget at 9600 MiB.
        detail::ProbeSources sources;
        sources.nvml_library = std::move(library);
        sources.total_memory_bytes = [] { return std::optional<std::uint64_t>(16'000 * mib); };
        sources.free_disk_bytes = [] { return std::optional<std::uint64_t>(50'000 * mib); };
        sources.enumeration_limit = limit;
        // The scenario and the call-log path travel through environment variables set just above,
        // so they must be set before this call.
        return detail::probe_hardware_with(sources);
    }
    std::string calls_path() const { return (tmp.path() / "calls").string(); }
    // Reads back the names written to the call log, one per line, in call order.
    std::string calls() const { return testing::read_file(calls_path()); }
    // Clears both variables so a later test does not inherit this test's scenario.
    void TearDown() override {
        ::unsetenv("FAKE_NVML_SCENARIO");
        ::unsetenv("FAKE_NVML_CALLS");
    }
    // A fresh folder per test, so the call log starts absent.
    testing::TempDir tmp;
};

// With 8192 MiB free on A and 5000 on B, the budget of 5000 comes from B, so A's free must be its
// 3000, the expected value below.
TEST_F(FakeNvml, TwoCardsAreListedInIndexOrder) {
    const auto r = probe("two");
    ASSERT_EQ(r.adapters.size(), 2u);
    EXPECT_EQ(r.adapters[0].adapter_name, "Fake RTX A");
    EXPECT_EQ(r.adapters[0].vram_total.mib, 8192u);
    EXPECT_EQ(r.adapters[0].vram_free.mib, 3000u);  // rounded down
    EXPECT_EQ(r.adapters[1].adapter_name, "Fake RTX B");
    EXPECT_EQ(r.budget_mib, 5000u);
    EXPECT_FALSE(r.processor_only);
    EXPECT_EQ(r.summary, sentence_card);
    EXPECT_EQ(r.total_memory.mib, 16'000u);
    EXPECT_EQ(r.free_disk.mib, 50'000u);
    // Per device the order is handle, memory, then name, and shutdown follows the last device
    // exactly once.
    EXPECT_EQ(calls(), "init\ncount\nhandle\nmemory\nname\nhandle\nmemory\nname\nshutdown\n");
}

TEST_F(FakeNvml, AFailingNameFallsBackToTheIndex) {
    const auto r = probe("name_fail_1");
    ASSERT_EQ(r.adapters.size(), 2u);
    EXPECT_EQ(r.adapters[0].adapter_name, "Fake RTX A");
    // The fallback name is built from the device index, here 1.
    EXPECT_EQ(r.adapters[1].adapter_name, "NVIDIA GPU 1");
}

TEST_F(FakeNvml, ACardReportingNoMemoryIsLeftOut) {
    const auto r = probe("total_zero");
    ASSERT_EQ(r.adapters.size(), 1u);
    EXPECT_EQ(r.adapters[0].adapter_name, "Fake RTX B");
    // The first device is queried for handle and memory but never for its name, so it is dropped
    // before naming and only B remains.
    EXPECT_EQ(calls(), "init\ncount\nhandle\nmemory\nhandle\nmemory\nname\nshutdown\n");
}

TEST_F(FakeNvml, ATinyCardIsExcludedAndMemoryDecides) {
    const auto r = probe("tiny");
    ASSERT_EQ(r.adapters.size(), 1u);
    EXPECT_TRUE(r.adapters[0].excluded);
    EXPECT_EQ(r.budget_mib, 9'600u);
    EXPECT_TRUE(r.processor_only);
}

TEST_F(FakeNvml, ACountFailureStillShutsDownButAnInitFailureDoesNot) {
    // After a successful init, a failed count must still be followed by shutdown; after a failed
    // init, nothing more is called.
    const auto count_fail = probe("count_fail");
    EXPECT_TRUE(count_fail.adapters.empty());
    EXPECT_EQ(calls(), "init\ncount\nshutdown\n");
    // Removes the log so the second check sees only the second probe's calls.
    std::filesystem::remove(calls_path());
    const auto init_fail = probe("init_fail");
    EXPECT_TRUE(init_fail.adapters.empty());
    EXPECT_EQ(calls(), "init\n");
    // With no card the report falls back to the 9600 MiB memory budget.
    EXPECT_EQ(init_fail.budget_mib, 9'600u);
    EXPECT_EQ(init_fail.summary, sentence_cpu);
}

TEST_F(FakeNvml, AMissingOrIncompleteLibraryMeansNoCards) {
    // A path that does not exist and a real library that lacks the NVML functions must both yield
    // no cards without failing.
    for (const char* lib : {"/nonexistent/libnvidia-ml.so.1", "libm.so.6"}) {
        const auto r = probe("two", lib);
        EXPECT_TRUE(r.adapters.empty()) << lib;
        EXPECT_TRUE(r.processor_only);
    }
    // Neither library reached the fake, so no call was ever logged.
    EXPECT_EQ(calls(), "");
}

TEST_F(FakeNvml, TheEnumerationStopsOnceItsTimeIsUp) {
    // With no time left, init and count still run and shutdown still follows, but no device is
    // queried.
    const auto r = probe("two", FAKE_NVML_PATH, 0ns);
    EXPECT_TRUE(r.adapters.empty());
    EXPECT_EQ(calls(), "init\ncount\nshutdown\n");
}

// Runs on the real machine, so it checks only what must hold anywhere: memory and disk are
// measured and a budget and summary exist.
TEST(ProbeHardware, TheRealProbeMeasuresMemoryAndDisk) {
    const auto r = probe_hardware();
    EXPECT_EQ(r.total_memory.probe_status, ProbeStatus::Measured);
    EXPECT_GT(r.total_memory.mib.value_or(0), 0u);
    EXPECT_EQ(r.free_disk.probe_status, ProbeStatus::Measured);
    EXPECT_TRUE(r.budget_mib.has_value());
    EXPECT_FALSE(r.summary.empty());
}

}  // namespace
}  // namespace ossilan::engine
