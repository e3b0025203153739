// download_resumable of a large file from the local HTTPS server against the
// curl program fetching the same URL from the same server, both as child
// processes so each one's peak resident memory is its own. Goals: at least
// 0.9 of curl's throughput, and under 32 MiB of peak memory.
#include <fcntl.h>

#include <algorithm>

#include "bench_util.h"
#include "ossilan/fetch/download.h"
#include "ossilan/fetch/space.h"
#include "test_server.h"

namespace fetch = ossilan::fetch;
namespace fs = std::filesystem;

namespace {

const std::string host = "files.example.test";

// The child: one download_resumable with the routing it is given.
int download_child(char** argv) {
    // argv: --child url dest sha size connect_to ca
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
    // Reported to the parent: transfer (with the flush to disk) and the check.
    std::fprintf(stderr, "ours: transfer and flush %.2f s, digest and rename %.2f s\n", verifying_at,
                 total - verifying_at);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--child") return download_child(argv);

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

    constexpr int rounds = 3;
    bench::ChildRun ours{1e30, 0, 0}, curl{1e30, 0, 0};
    double curl_and_check = 1e30;  // curl, then a flush and openssl's digest of its file
    for (int i = 0; i < rounds; ++i) {
        const auto ours_dest = dir.path() / "ours.bin";
        const auto curl_dest = dir.path() / "curl.bin";
        fs::remove(ours_dest);
        fs::remove(curl_dest);
        auto o = bench::run_child({self, "--child", url, ours_dest.string(), sha, std::to_string(bytes), route,
                                   cert.ca_file.string()});
        auto c = bench::run_child({"curl", "-sS", "--fail", "--proto", "=https", "--noproxy", "*", "--cacert",
                                   cert.ca_file.string(), "--connect-to", host + ":443:127.0.0.1:" +
                                   std::to_string(server.port()), "-H", "Accept-Encoding: identity", "-o",
                                   curl_dest.string(), url});
        if (o.status != 0 || c.status != 0) {
            std::fprintf(stderr, "a download failed (ours %d, curl %d)\n", o.status, c.status);
            return 1;
        }
        if (fs::file_size(curl_dest) != bytes) return 1;
        auto s = bench::run_child({"sync", curl_dest.string()});
        auto d = bench::run_child({"openssl", "dgst", "-sha256", curl_dest.string()});
        curl_and_check = std::min(curl_and_check, c.seconds + s.seconds + d.seconds);
        if (o.seconds < ours.seconds) ours.seconds = o.seconds;
        if (c.seconds < curl.seconds) curl.seconds = c.seconds;
        ours.peak_rss_kib = std::max(ours.peak_rss_kib, o.peak_rss_kib);
        curl.peak_rss_kib = std::max(curl.peak_rss_kib, c.peak_rss_kib);
    }
    double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("download_resumable: %.0f MiB/s (includes its SHA-256 check), peak %.1f MiB\n", mib / ours.seconds,
                ours.peak_rss_kib / 1024.0);
    std::printf("curl:               %.0f MiB/s, peak %.1f MiB\n", mib / curl.seconds, curl.peak_rss_kib / 1024.0);
    std::printf("curl + sync + openssl dgst: %.0f MiB/s\n", mib / curl_and_check);
    std::printf("throughput ratio vs curl: %.3f (goal >= 0.9)\n", curl.seconds / ours.seconds);
    std::printf("ratio vs curl doing the same flush and digest: %.3f\n", curl_and_check / ours.seconds);
    std::printf("peak memory: %.1f MiB (goal < 32)\n", ours.peak_rss_kib / 1024.0);
    return 0;
}
