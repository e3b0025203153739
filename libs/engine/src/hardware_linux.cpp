// Linux measuring calls of the hardware probe: sysinfo for the total memory,
// statvfs (blocks available to this user) for the free disk, and the NVIDIA
// Management Library loaded with dlopen for the duration of one probe.
#include <dlfcn.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "hardware_probe.h"
#include "ossilan/base/utf8.h"

namespace ossilan::engine::detail {

namespace {

// totalram is counted in units of mem_unit bytes. The product is formed in 128 bits and clamped at
// UINT64_MAX, so a huge value reports the maximum instead of a wrapped number.
std::optional<std::uint64_t> sysinfo_total_bytes() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return std::nullopt;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(info.totalram) * info.mem_unit;
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// Measures the filesystem of the current folder, or of "." when getcwd fails (for example, a path
// longer than 4,096 bytes). f_bavail × f_frsize is widened and clamped the same way.
std::optional<std::uint64_t> statvfs_free_bytes() {
    std::array<char, 4096> cwd{};
    const char* folder = ::getcwd(cwd.data(), cwd.size()) ? cwd.data() : ".";
    struct statvfs st{};
    if (::statvfs(folder, &st) != 0) return std::nullopt;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// NVML's memory record: total, free, used bytes.
struct NvmlMemory {
    // The field order must match the library's record, which is filled through a raw pointer.
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
using NvmlDevice = void*;
using InitFn = int (*)();
using CountFn = int (*)(unsigned int*);
using HandleFn = int (*)(unsigned int, NvmlDevice*);
using MemoryFn = int (*)(NvmlDevice, NvmlMemory*);
using NameFn = int (*)(NvmlDevice, char*, unsigned int);
using ShutdownFn = int (*)();

// Unloads the library when the Library handle leaves scope, on every return path of
// enumerate_nvml.
struct LibraryCloser {
    void operator()(void* handle) const { ::dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

template <typename Fn>
Fn lookup(void* lib, const char* name) {
    // Null when the library has no symbol of that name.
    return reinterpret_cast<Fn>(::dlsym(lib, name));
}

}  // namespace

std::vector<NvmlCard> enumerate_nvml(const std::string& library, std::chrono::steady_clock::time_point start,
                                     std::chrono::nanoseconds limit) {
    std::vector<NvmlCard> cards;
    Library lib(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!lib) return cards;
    const auto init = lookup<InitFn>(lib.get(), "nvmlInit_v2");
    const auto count_fn = lookup<CountFn>(lib.get(), "nvmlDeviceGetCount_v2");
    const auto handle_fn = lookup<HandleFn>(lib.get(), "nvmlDeviceGetHandleByIndex_v2");
    const auto memory_fn = lookup<MemoryFn>(lib.get(), "nvmlDeviceGetMemoryInfo");
    const auto name_fn = lookup<NameFn>(lib.get(), "nvmlDeviceGetName");
    const auto shutdown = lookup<ShutdownFn>(lib.get(), "nvmlShutdown");
    // All six entry points are required; if any is missing, no cards are returned and init is
    // never called.
    if (!init || !count_fn || !handle_fn || !memory_fn || !name_fn || !shutdown) return cards;
    // A failed init returns before shutdown, so shutdown is only paired with a successful init.
    if (init() != 0) return cards;

    unsigned int count = 0;
    // A failed count means no cards, but shutdown still runs.
    if (count_fn(&count) != 0) count = 0;
    for (unsigned int i = 0; i < count; ++i) {
        // The limit counts from the start of the probe, so the memory and disk queries use up part
        // of it; cards read before the limit are kept.
        if (std::chrono::steady_clock::now() - start > limit) break;
        NvmlDevice device = nullptr;
        if (handle_fn(i, &device) != 0 || device == nullptr) continue;
        NvmlMemory memory{};
        // Cards with unreadable memory or a zero total are skipped, not reported.
        if (memory_fn(device, &memory) != 0 || memory.total == 0) continue;
        std::array<char, 96> name{};
        std::string text;
        // A failed name query gives a placeholder with the index, such as "NVIDIA GPU 0".
        // Otherwise the text up to the first NUL, or all 96 bytes, is taken with invalid UTF-8
        // replaced.
        if (name_fn(device, name.data(), static_cast<unsigned int>(name.size())) != 0) {
            text = "NVIDIA GPU " + std::to_string(i);
        } else {
            const auto len = ::strnlen(name.data(), name.size());
            text = utf8_lossy(std::string_view(name.data(), len));
        }
        // Sizes are rounded down to whole MiB.
        cards.push_back({std::move(text), memory.total / mib, memory.free / mib});
    }
    shutdown();
    return cards;
}

// nvml_library and enumeration_limit keep their defaults.
ProbeSources system_sources() {
    ProbeSources s;
    s.total_memory_bytes = sysinfo_total_bytes;
    s.free_disk_bytes = statvfs_free_bytes;
    return s;
}

HardwareReport probe_hardware_with(const ProbeSources& sources) {
    const auto start = std::chrono::steady_clock::now();
    // An unset source function counts as a failed query.
    const auto total = sources.total_memory_bytes ? sources.total_memory_bytes() : std::nullopt;
    const auto disk = sources.free_disk_bytes ? sources.free_disk_bytes() : std::nullopt;
    const auto cards = enumerate_nvml(sources.nvml_library, start, sources.enumeration_limit);
    return assemble_report(total, disk, cards);
}

}  // namespace ossilan::engine::detail
