/*
 * Classifies graphics adapters by PCI vendor and device as usable or excluded with a note, and
 * builds the hardware report from raw byte counts and NVML cards. assemble_report turns byte
 * counts into MiB measurements and classifies each card as an NVIDIA adapter with integration set
 * to No. It then picks the memory budget and hands the report to summarize for its one-sentence
 * summary. The budget is the largest free VRAM among usable adapters, or 60% of total memory when
 * none is usable. probe_hardware runs the system's own sources through probe_hardware_with.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "hardware_probe.h"

namespace ossilan::engine {

namespace {

// Device ids the AMD branch treats as integrated without looking at memory. listed uses a binary
// search, so the entries must stay sorted ascending, and the declared size must equal the entry
// count or zero padding at the end breaks the order.
constexpr std::array<std::uint16_t, 56> amd_apu_ids{
    0x1114, 0x1304, 0x1305, 0x1306, 0x1307, 0x1309, 0x130A, 0x130B, 0x130C, 0x130D, 0x130E, 0x130F,
    0x1310, 0x1311, 0x1312, 0x1313, 0x1315, 0x1316, 0x1317, 0x1318, 0x131B, 0x131C, 0x131D, 0x13C0,
    0x13DA, 0x13DB, 0x13F9, 0x13FA, 0x13FE, 0x1435, 0x143F, 0x1506, 0x150E, 0x1586, 0x15BF, 0x15C8,
    0x15D8, 0x15DD, 0x15E7, 0x1636, 0x1638, 0x163F, 0x164C, 0x164D, 0x164E, 0x164F, 0x1681, 0x1900,
    0x1901, 0x1902, 0x9870, 0x9874, 0x9875, 0x9876, 0x9877, 0x98E4};

// Device ids the Intel branch treats as discrete cards; the same sorted-order and size rule
// applies.
constexpr std::array<std::uint16_t, 32> intel_discrete_ids{
    0x4905, 0x4906, 0x4907, 0x4908, 0x5690, 0x5691, 0x5692, 0x5693, 0x5694, 0x5695, 0x5696,
    0x5697, 0x56A0, 0x56A1, 0x56A2, 0x56A3, 0x56A4, 0x56A5, 0x56A6, 0x56B0, 0x56B1, 0x56B2,
    0x56B3, 0x56BA, 0x56BB, 0x56BC, 0x56BD, 0xE202, 0xE20B, 0xE20C, 0xE20D, 0xE212};

template <std::size_t N>
bool listed(const std::array<std::uint16_t, N>& ids, std::uint16_t id) {
    // A binary search on an unsorted array can miss an id that is present.
    return std::binary_search(ids.begin(), ids.end(), id);
}

// Four lowercase hex digits, zero padded: 0x10DE gives "10de". The 8-byte buffer holds the four
// digits of any 16-bit value and the terminator.
std::string hex4(std::uint16_t id) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", id);
    return buf;
}

// Dedicated memory counts as readable only when a positive total and some free figure were both
// read; a free figure of zero still passes. Example: total 8 GiB with free unset gives false.
bool dedicated(const AdapterFacts& f) { return f.total_bytes && *f.total_bytes > 0 && f.free_bytes; }

// Prefers the shared figure over the total; only the wording of exclusion notes uses it.
std::optional<std::uint64_t> shared_or_total(const AdapterFacts& f) {
    return f.shared_bytes ? f.shared_bytes : f.total_bytes;
}

// Empty when neither size is known, so the note ends without a size.
std::string size_suffix(const AdapterFacts& f) {
    const auto n = shared_or_total(f);
    return n ? "; " + std::to_string(*n) + " bytes are not a graphics budget" : "";
}

// An explicit Yes or No in the facts wins. Only Unknown goes on to the id table, the device ranges
// 0x9830–0x983F and 0x9850–0x985F, and then the memory shape: a shared figure without readable
// dedicated memory means integrated, and no shared figure means not integrated.
bool amd_integrated(const AdapterFacts& f) {
    switch (f.integrated) {
        case Integration::Yes: return true;
        case Integration::No: return false;
        case Integration::Unknown: break;
    }
    if (listed(amd_apu_ids, f.pci_device) || (f.pci_device >= 0x9830 && f.pci_device <= 0x983F) ||
        (f.pci_device >= 0x9850 && f.pci_device <= 0x985F))
        return true;
    if (!f.shared_bytes) return false;
    return !dedicated(f);
}

// A usable adapter carries no note; an excluded one always carries one.
AdapterClass usable() { return {std::nullopt, false}; }
AdapterClass excluded(std::string note) { return {std::move(note), true}; }

}  // namespace

// NVIDIA and listed Intel devices are usable only with readable dedicated memory. AMD is excluded
// when integrated and otherwise takes the same test. Apple, the listed virtual vendors and any
// other vendor are always excluded. Example: vendor 0x8086, device 0x5690, total and free read,
// gives usable; an unlisted Intel device is excluded as an iGPU.
AdapterClass classify_adapter(const AdapterFacts& f) {
    switch (f.pci_vendor) {
        case 0x10DE:
            return dedicated(f) ? usable() : excluded("NVIDIA adapter present but VRAM was not readable from NVML");
        case 0x1002:
            if (amd_integrated(f))
                return excluded("integrated graphics (AMD APU, device 0x" + hex4(f.pci_device) +
                                "); carved memory is system RAM" + size_suffix(f));
            return dedicated(f) ? usable() : excluded("AMD adapter present but dedicated VRAM was not readable");
        case 0x8086:
            if (listed(intel_discrete_ids, f.pci_device))
                return dedicated(f) ? usable() : excluded("Intel adapter present but free VRAM was not readable");
            if (const auto n = shared_or_total(f))
                return excluded("integrated graphics (Intel iGPU, vendor 0x8086); " + std::to_string(*n) +
                                " bytes of shared system memory is not VRAM");
            return excluded("integrated graphics (Intel iGPU, vendor 0x8086); shared system memory is not VRAM");
        case 0x106B:
            return excluded("integrated graphics (Apple); shared system memory is not VRAM" + size_suffix(f));
        case 0x1234: case 0x1414: case 0x15AD: case 0x1AF4: case 0x1B36: case 0x80EE:
            return excluded("virtual display adapter (vendor 0x" + hex4(f.pci_vendor) + ")");
        default:
            return excluded("unsupported display adapter (vendor 0x" + hex4(f.pci_vendor) + ")");
    }
}

// The cases are checked in order. With no budget, no adapters and both memory and disk Unmeasured,
// the summary says nothing was checked. Otherwise any adapter that is not excluded gives the card
// sentence, and everything else gives the processor fallback.
HardwareReport summarize(HardwareReport r) {
    const bool any_usable = std::any_of(r.adapters.begin(), r.adapters.end(),
                                        [](const GraphicsAdapter& a) { return !a.excluded; });
    if (!r.budget_mib && r.adapters.empty() && r.total_memory.probe_status == ProbeStatus::Unmeasured &&
        r.free_disk.probe_status == ProbeStatus::Unmeasured)
        r.summary = "This computer has not been checked, so nothing is assumed.";
    else if (any_usable)
        r.summary = "A graphics card is available.";
    else
        r.summary =
            "No graphics card we can use. Ossilan will run on the processor instead. Replies are slower, "
            "but everything works.";
    return r;
}

HardwareReport probe_hardware() { return detail::probe_hardware_with(detail::system_sources()); }

namespace detail {

namespace {

// Rounds down to whole MiB, so 1,572,864 bytes gives 1. A missing count keeps its source name but
// is marked Unmeasured.
Measurement measured(std::optional<std::uint64_t> bytes, std::string source) {
    if (!bytes) return {std::nullopt, std::move(source), ProbeStatus::Unmeasured};
    return {*bytes / mib, std::move(source), ProbeStatus::Measured};
}

}  // namespace

HardwareReport assemble_report(std::optional<std::uint64_t> total_memory_bytes,
                               std::optional<std::uint64_t> free_disk_bytes,
                               const std::vector<NvmlCard>& cards) {
    HardwareReport r;
    r.total_memory = measured(total_memory_bytes, "libc:sysinfo");
    r.free_disk = measured(free_disk_bytes, "libc:statvfs");
    // NVML cards have no shared figure and device id 0, so dedicated() alone decides whether each
    // one is usable.
    for (const auto& card : cards) {
        // MiB × 1,048,576 cannot overflow: the MiB figure came from a division.
        const auto c = classify_adapter({card.total_mib * mib, card.free_mib * mib, std::nullopt, 0x10DE, 0,
                                         Integration::No});
        r.adapters.push_back({card.name,
                              {card.total_mib, "nvml:DeviceGetMemoryInfo.total", ProbeStatus::Measured},
                              {card.free_mib, "nvml:DeviceGetMemoryInfo.free", ProbeStatus::Measured},
                              c.adapter_note, c.excluded});
    }
    const bool any_usable = std::any_of(r.adapters.begin(), r.adapters.end(),
                                        [](const GraphicsAdapter& a) { return !a.excluded; });
    if (any_usable) {
        r.processor_only = false;
        for (const auto& a : r.adapters) {
            // Excluded adapters and adapters without a free figure do not affect the budget; it
            // stays unset if no adapter qualifies.
            if (a.excluded || !a.vram_free.mib) continue;
            r.budget_mib = std::max(r.budget_mib.value_or(0), *a.vram_free.mib);
        }
    } else {
        r.processor_only = true;
        if (const auto total = r.total_memory.mib) {
            const auto max = std::numeric_limits<std::uint64_t>::max();
            // Clamps 60 × total so the multiplication cannot wrap. Example: a total of 16,000 MiB
            // gives 960,000, and the budget becomes 9,600 MiB.
            const std::uint64_t product = *total > max / 60 ? max : *total * 60;
            r.budget_mib = product / 100;
        }
    }
    // summarize takes the finished report, so the budget and the adapters must be set before this
    // call.
    return summarize(std::move(r));
}

}  // namespace detail

}  // namespace ossilan::engine
