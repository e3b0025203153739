// Inner parts of the hardware probe: the measuring calls as replaceable data,
// so tests can point the probe at a fake management library or a failing
// memory query, and the portable assembly of the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ossilan/engine/hardware.h"

namespace ossilan::engine::detail {

inline constexpr std::uint64_t mib = 1'048'576;

// One card kept from the NVML enumeration, sizes in MiB (rounded down).
struct NvmlCard {
    std::string name;
    std::uint64_t total_mib = 0;
    std::uint64_t free_mib = 0;
};

struct ProbeSources {
    std::string nvml_library = "libnvidia-ml.so.1";
    // Bytes, or nullopt when the query failed.
    std::function<std::optional<std::uint64_t>()> total_memory_bytes;
    std::function<std::optional<std::uint64_t>()> free_disk_bytes;
    // The enumeration stops once more than this has passed since the probe began.
    std::chrono::nanoseconds enumeration_limit = std::chrono::seconds(2);
};

// The product's sources: sysinfo, statvfs on the current folder, libnvidia-ml.so.1.
ProbeSources system_sources();

HardwareReport probe_hardware_with(const ProbeSources& sources);

// Loads `library`, enumerates its cards and unloads it again. Any failure
// silently gives fewer (or no) cards.
std::vector<NvmlCard> enumerate_nvml(const std::string& library,
                                     std::chrono::steady_clock::time_point probe_start,
                                     std::chrono::nanoseconds limit);

// Classifies the cards, derives the budget and the summary.
HardwareReport assemble_report(std::optional<std::uint64_t> total_memory_bytes,
                               std::optional<std::uint64_t> free_disk_bytes,
                               const std::vector<NvmlCard>& cards);

}  // namespace ossilan::engine::detail
