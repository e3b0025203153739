// Helpers shared by the download tests: a private temporary folder, small
// files, and a loopback HTTPS server under the real host names.
#pragma once

#include "ossilan/testing/bytes.h"
#include "ossilan/testing/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ossilan/fetch/download.h"
#include "ossilan/fetch/http.h"
#include "test_server.h"

namespace ossilan::fetch::test {

namespace fs = std::filesystem;

using ossilan::testing::model_bytes;
using ossilan::testing::read_file;
using ossilan::testing::TempDir;
using ossilan::testing::write_file;

inline const std::string hub_host = "huggingface.co";
inline const std::string delivery_host = "cdn-lfs.hf.co";
inline const std::string delivery_host_2 = "cas-bridge.xethub.hf.co";
inline const std::string plain_host = "files.example.test";
inline const std::string other_host = "elsewhere.example.test";

inline std::vector<std::string> all_hosts() {
    return {hub_host, delivery_host, delivery_host_2, plain_host, other_host, "cdn-lfs.hf.co.elsewhere.test"};
}

// The answer of a server that takes the request and never answers it.
inline testing::Reply no_answer(const testing::Request& = {}) {
    testing::Reply reply;
    reply.silent = true;
    return reply;
}

// A loopback port that refuses connections: bound but never listening, and
// held for the test's life so nothing else can take it.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string port() const { return std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A certificate and an HTTPS server with the test's handler, plus the routing
// that sends every test host to it.
class LocalHub {
public:
    explicit LocalHub(testing::Handler handler)
        : cert_(testing::make_test_certificate(dir_.path(), all_hosts())),
          server_(std::make_unique<testing::TestServer>(cert_, std::move(handler))) {}

    TestRouting routing() const { return TestRouting{server_->connect_to(all_hosts()), cert_.ca_file}; }
    DownloadTestHooks hooks() const { return DownloadTestHooks{routing(), {}}; }
    std::vector<testing::Request> requests() const { return server_->requests(); }
    // Stops the server: its stalled connections end.
    void stop() { server_.reset(); }

private:
    TempDir dir_;
    testing::TestCertificate cert_;
    std::unique_ptr<testing::TestServer> server_;
};

}  // namespace ossilan::fetch::test
