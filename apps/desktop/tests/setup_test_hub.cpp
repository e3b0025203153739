// A model hub on 127.0.0.1 for the test host's setup checks: serves one file
// under every path of the hub's and delivery hosts' names, over HTTPS with a
// certificate made on the spot. Prints "<port> <authority file>" and serves
// until its standard input closes.
//
//   setup_test_hub <file> <folder for the certificate> [<way>,<way>,...]
//
// The optional list says how the first requests are answered, one way each,
// in the order they arrive; later requests are served plainly. A way is
// "plain", "paced" (64 KiB every 60 ms, slow enough for a pause by hand) or
// "silent" (the request is read and never answered).
#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_server.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: setup_test_hub <file> <certificate folder> [<way>,...]\n";
        return 2;
    }
    namespace testing = ossilan::fetch::testing;
    const std::filesystem::path file = argv[1];
    std::vector<std::string> ways;
    if (argc == 4) {
        std::istringstream list(argv[3]);
        for (std::string way; std::getline(list, way, ',');) {
            if (way != "plain" && way != "paced" && way != "silent") {
                std::cerr << "setup_test_hub: unknown way \"" << way << "\"\n";
                return 2;
            }
            ways.push_back(way);
        }
    }
    auto cert = testing::make_test_certificate(argv[2], {"huggingface.co", "cdn-lfs.hf.co", "cas-bridge.xethub.hf.co"});
    std::atomic<std::size_t> served{0};
    testing::TestServer server(cert, [&](const testing::Request& r) {
        const std::size_t n = served++;
        const std::string way = n < ways.size() ? ways[n] : "plain";
        if (way == "silent") return testing::Reply{.silent = true};
        auto reply = testing::serve_file_range(r, file);
        if (way == "paced") reply.pace = std::chrono::milliseconds(60);
        return reply;
    });
    std::cout << server.port() << " " << cert.ca_file.string() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
