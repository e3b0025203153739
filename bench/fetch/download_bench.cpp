// download_resumable of a large file from the local HTTPS server against the
// curl program fetching the same URL from the same server, both as child
// processes so each one's peak resident memory is its own. Two phases of ours
// are timed apart: the transfer (up to the last byte flushed to disk) and the
// whole job (the process, with the SHA-256 check and the rename). Goals: the
// transfer at least 0.9 of curl's throughput; the whole verified download at
// least 1.0 of curl followed by `openssl dgst` of its file; under 32 MiB of
// peak memory.
#include <fcntl.h>

#include <algorithm>
#include <fstream>

#include "bench_util.h"
#include "ossilan/fetch/download.h"
#include "ossilan/fetch/space.h"
#include "test_server.h"

namespace fetch = ossilan::fetch;
namespace fs = std::filesystem;

namespace {

const std::string host = "files.example.test";

// The child: one download_resumable with the routing it is given; writes the
// seconds of its transfer and of the whole call to the timing file.
int download_child(char** argv) {
    // argv: --child url dest sha size connect_to ca timing_file
    auto request = fetch::DownloadRequest::make(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
    if (!request) return 2;
    fetch::TransferControl control;
    fetch::DownloadTestHooks hooks;
    hooks.routing.connect_to = {argv[6]};
    hooks.routing.ca_file = argv[7];
    auto start = std::chrono::steady_clock::now();
    double verifying_at = 0;
    auto r = fetch::download_resumable(*request, control, fetch::available_space,
                                       [&](fetch::DownloadEvent e) {
                                           if (e.phase == fetch::DownloadPhase::Verifying)
                                               verifying_at = std::chrono::duration<double>(
                                                                  std::chrono::steady_clock::now() - start)
                                                                  .count();
                                       },
                                       hooks);
    if (!r) {
        std::fprintf(stderr, "download failed: %s\n", fetch::debug_string(r.error()).c_str());
        return 1;
    }
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The Verifying event comes once the last byte is flushed to disk.
    std::ofstream(argv[8]) << verifying_at << " " << total << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 9 && std::string(argv[1]) == "--child") return download_child(argv);

    const std::uint64_t bytes = bench::size_from_args(argc, argv);
    bench::ScratchDir dir;
    const auto source = dir.path() / "source.bin";
    std::printf("file: %llu MiB\n", static_cast<unsigned long long>(bytes >> 20));
    bench::make_file(source, bytes);
    bench::warm(source);
    auto digest = fetch::sha256_file(source);
    if (!digest) return 1;
    const std::string sha = fetch::to_hex(*digest);

    auto cert = fetch::testing::make_test_certificate(dir.path(), {host});
    fetch::testing::TestServer server(cert, [&](const fetch::testing::Request& r) {
        return fetch::testing::serve_file_range(r, source);
    });
    const std::string url = "https://" + host + "/source.bin";
    const std::string route = server.connect_to({host}).front();
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    const auto timing = dir.path() / "timing";

    // Best of three rounds each; all contenders run in every round.
    constexpr int rounds = 3;
    constexpr double none = 1e30;
    double ours_transfer = none, ours_whole = none, curl_alone = none, curl_dgst = none, curl_sync_dgst = none;
    long ours_peak = 0, curl_peak = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto ours_dest = dir.path() / "ours.bin";
        const auto curl_dest = dir.path() / "curl.bin";
        fs::remove(ours_dest);
        fs::remove(curl_dest);
        auto o = bench::run_child({self, "--child", url, ours_dest.string(), sha, std::to_string(bytes), route,
                                   cert.ca_file.string(), timing.string()});
        auto c = bench::run_child({"curl", "-sS", "--fail", "--proto", "=https", "--noproxy", "*", "--cacert",
                                   cert.ca_file.string(), "--connect-to", host + ":443:127.0.0.1:" +
                                   std::to_string(server.port()), "-H", "Accept-Encoding: identity", "-o",
                                   curl_dest.string(), url});
        if (o.status != 0 || c.status != 0) {
            std::fprintf(stderr, "a download failed (ours %d, curl %d)\n", o.status, c.status);
            return 1;
        }
        if (fs::file_size(curl_dest) != bytes) return 1;
        auto d = bench::run_child({"openssl", "dgst", "-sha256", curl_dest.string()});
        auto s = bench::run_child({"sync", curl_dest.string()});
        double transfer = 0, whole_call = 0;
        std::ifstream(timing) >> transfer >> whole_call;
        if (transfer <= 0 || d.status != 0) return 1;
        ours_transfer = std::min(ours_transfer, transfer);
        ours_whole = std::min(ours_whole, o.seconds);  // the process, start-up included, as curl's
        curl_alone = std::min(curl_alone, c.seconds);
        curl_dgst = std::min(curl_dgst, c.seconds + d.seconds);
        curl_sync_dgst = std::min(curl_sync_dgst, c.seconds + s.seconds + d.seconds);
        ours_peak = std::max(ours_peak, o.peak_rss_kib);
        curl_peak = std::max(curl_peak, c.peak_rss_kib);
    }
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("ours, transfer to the last byte flushed: %.0f MiB/s (%.2f s)\n", mib / ours_transfer, ours_transfer);
    std::printf("ours, whole verified download:           %.0f MiB/s (%.2f s), peak %.1f MiB\n", mib / ours_whole,
                ours_whole, ours_peak / 1024.0);
    std::printf("curl:                                    %.0f MiB/s (%.2f s), peak %.1f MiB\n", mib / curl_alone,
                curl_alone, curl_peak / 1024.0);
    std::printf("curl + openssl dgst:                     %.0f MiB/s (%.2f s)\n", mib / curl_dgst, curl_dgst);
    std::printf("curl + sync + openssl dgst:              %.0f MiB/s (%.2f s)\n", mib / curl_sync_dgst,
                curl_sync_dgst);
    std::printf("transfer vs curl:                        %.3f (goal >= 0.9)\n", curl_alone / ours_transfer);
    std::printf("whole vs curl + openssl dgst:            %.3f (goal >= 1.0)\n", curl_dgst / ours_whole);
    std::printf("whole vs curl + sync + openssl dgst:     %.3f\n", curl_sync_dgst / ours_whole);
    std::printf("peak memory: %.1f MiB (goal < 32)\n", ours_peak / 1024.0);
    return 0;
}
