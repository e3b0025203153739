// A model hub on 127.0.0.1 for the test host's setup checks: serves one file
// under every path of the hub's and delivery hosts' names, over HTTPS with a
// certificate made on the spot. Prints "<port> <authority file>" and serves
// until its standard input closes.
//
//   setup_test_hub <file> <folder for the certificate>
#include <iostream>
#include <string>

#include "test_server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: setup_test_hub <file> <certificate folder>\n";
        return 2;
    }
    namespace testing = ossilan::fetch::testing;
    const std::filesystem::path file = argv[1];
    auto cert = testing::make_test_certificate(argv[2], {"huggingface.co", "cdn-lfs.hf.co", "cas-bridge.xethub.hf.co"});
    testing::TestServer server(cert, [file](const testing::Request& r) { return testing::serve_file_range(r, file); });
    std::cout << server.port() << " " << cert.ca_file.string() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
