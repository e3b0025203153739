// sha256_file against `openssl dgst -sha256` and `sha256sum` on the same
// file, from the page cache. Goals: at least 0.95 of openssl's throughput,
// and faster than sha256sum.
#include <fcntl.h>

#include <algorithm>

#include "bench_util.h"
#include "ossilan/fetch/hash.h"

int main(int argc, char** argv) {
    const std::uint64_t bytes = bench::size_from_args(argc, argv);
    bench::ScratchDir dir;
    const auto file = dir.path() / "model.bin";
    std::printf("file: %llu MiB\n", static_cast<unsigned long long>(bytes >> 20));
    bench::make_file(file, bytes);
    // One full read before timing, so all three contenders hash from the page cache.
    bench::warm(file);

    constexpr int rounds = 3;
    // 1e30 means no result yet, so the first round's min replaces it. Each figure is the best of
    // three rounds.
    double ours = 1e30, openssl = 1e30, sha256sum = 1e30;
    for (int i = 0; i < rounds; ++i) {
        // sha256_file is timed in-process. run_child's times for openssl and sha256sum also
        // include spawning and waiting for the child.
        auto start = std::chrono::steady_clock::now();
        auto digest = ossilan::fetch::sha256_file(file);
        ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!digest) {
            std::fprintf(stderr, "sha256_file failed: %s\n", digest.error().text().c_str());
            return 1;
        }
        auto o = bench::run_child({"openssl", "dgst", "-sha256", file.string()});
        auto s = bench::run_child({"sha256sum", file.string()});
        if (o.status != 0 || s.status != 0) {
            std::fprintf(stderr, "openssl or sha256sum failed\n");
            return 1;
        }
        openssl = std::min(openssl, o.seconds);
        sha256sum = std::min(sha256sum, s.seconds);
    }
    double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("sha256_file: %.0f MiB/s\nopenssl:     %.0f MiB/s\nsha256sum:   %.0f MiB/s\n", mib / ours,
                mib / openssl, mib / sha256sum);
    // Above 1 means sha256_file is faster. For example, openssl at 0.50 s over ours at 0.48 s
    // gives 1.042.
    std::printf("ratio vs openssl:   %.3f (goal >= 0.95)\n", openssl / ours);
    std::printf("ratio vs sha256sum: %.3f (goal > 1)\n", sha256sum / ours);
    return 0;
}
