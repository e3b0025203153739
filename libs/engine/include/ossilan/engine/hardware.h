// Hardware probe: how much memory a model may use on this computer.
//
// `probe_hardware` measures the total physical memory, the disk space free for
// this user in the current folder and the NVIDIA cards that the NVIDIA
// Management Library (libnvidia-ml.so.1, loaded for the probe only) reports,
// classifies each card, and derives the budget: the largest free graphics
// memory of a usable card, else 60 % of the total memory. It never fails:
// whatever cannot be measured is reported as `Unmeasured`.
//
//     auto report = ossilan::engine::probe_hardware();
//     if (report.budget_mib) { /* a model may use *report.budget_mib MiB */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ossilan::engine {

enum class ProbeStatus { Measured, Unmeasured };

// One probed figure; `mib` (bytes / 1,048,576, rounded down) is present exactly
// when `probe_status` is `Measured`. `probe_source` names the call behind it.
struct Measurement {
    std::optional<std::uint64_t> mib;
    std::string probe_source;
    ProbeStatus probe_status = ProbeStatus::Unmeasured;

    friend bool operator==(const Measurement&, const Measurement&) = default;
};

struct GraphicsAdapter {
    std::string adapter_name;  // NVML's name, or "NVIDIA GPU <index>"
    Measurement vram_total;    // "nvml:DeviceGetMemoryInfo.total"
    Measurement vram_free;     // "nvml:DeviceGetMemoryInfo.free"
    std::optional<std::string> adapter_note;  // why it is excluded
    bool excluded = false;     // not usable for a model

    friend bool operator==(const GraphicsAdapter&, const GraphicsAdapter&) = default;
};

struct HardwareReport {
    std::optional<std::uint64_t> budget_mib;  // memory budget for a model; absent when unknown
    Measurement total_memory;                 // "libc:sysinfo"
    Measurement free_disk;                    // "libc:statvfs", current folder
    std::vector<GraphicsAdapter> adapters;    // in NVML index order
    bool processor_only = true;               // no adapter is usable
    std::string summary;                      // one sentence, see `summarize`

    friend bool operator==(const HardwareReport&, const HardwareReport&) = default;
};

enum class Integration { Yes, No, Unknown };

// What `classify_adapter` is told about one card.
struct AdapterFacts {
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::uint64_t> shared_bytes;
    std::uint16_t pci_vendor = 0;
    std::uint16_t pci_device = 0;
    Integration integrated = Integration::Unknown;
};

struct AdapterClass {
    std::optional<std::string> adapter_note;
    bool excluded = true;

    friend bool operator==(const AdapterClass&, const AdapterClass&) = default;
};

// Measures this computer. Never fails; takes up to about 2 s with many cards.
HardwareReport probe_hardware();

// Whether a card is usable for a model and, when not, why (vendor and device
// rules for NVIDIA, AMD, Intel, Apple and virtual adapters).
AdapterClass classify_adapter(const AdapterFacts& facts);

// Sets `summary`, first match wins: "This computer has not been checked, so
// nothing is assumed." (nothing measured), "A graphics card is available."
// (a usable adapter), else "No graphics card we can use. Ossilan will run on
// the processor instead. Replies are slower, but everything works."
HardwareReport summarize(HardwareReport report);

}  // namespace ossilan::engine
