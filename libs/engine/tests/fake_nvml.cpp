// Stand-in for the NVIDIA Management Library in the engine's tests. The
// scenario comes from FAKE_NVML_SCENARIO; every call is appended, one name a
// line, to the file named by FAKE_NVML_CALLS when it is set.
//
//   two          two cards: "Fake RTX A" 8192/3000 MiB, "Fake RTX B" 6144/5000 MiB
//   name_fail_1  two cards, the name query of index 1 fails
//   total_zero   index 0 reports a total of 0 bytes, index 1 is a normal card
//   tiny         one card with a total below 1 MiB
//   count_fail   the count query fails after a successful init
//   init_fail    init fails
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string scenario() {
    const char* s = std::getenv("FAKE_NVML_SCENARIO");
    return s ? s : "two";
}

void record(const char* call) {
    if (const char* path = std::getenv("FAKE_NVML_CALLS")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", call);
            std::fclose(f);
        }
    }
}

struct Memory {
    unsigned long long total, free, used;
};

int devices[2];
constexpr unsigned long long mib = 1048576ull;

}  // namespace

extern "C" {

int nvmlInit_v2() {
    record("init");
    return scenario() == "init_fail" ? 1 : 0;
}

int nvmlDeviceGetCount_v2(unsigned int* count) {
    record("count");
    if (scenario() == "count_fail") return 999;
    *count = scenario() == "tiny" ? 1 : 2;
    return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    record("handle");
    if (index > 1) return 2;
    *device = &devices[index];
    return 0;
}

int nvmlDeviceGetMemoryInfo(void* device, Memory* memory) {
    record("memory");
    const bool first = device == &devices[0];
    if (scenario() == "tiny") {
        *memory = {512 * 1024, 256 * 1024, 256 * 1024};
    } else if (scenario() == "total_zero" && first) {
        *memory = {0, 0, 0};
    } else if (first) {
        *memory = {8192 * mib, 3000 * mib + 12345, 5192 * mib};
    } else {
        *memory = {6144 * mib, 5000 * mib, 1144 * mib};
    }
    return 0;
}

int nvmlDeviceGetName(void* device, char* name, unsigned int length) {
    record("name");
    const bool first = device == &devices[0];
    if (scenario() == "name_fail_1" && !first) return 3;
    std::snprintf(name, length, "%s", first ? "Fake RTX A" : "Fake RTX B");
    return 0;
}

int nvmlShutdown() {
    record("shutdown");
    return 0;
}
}
