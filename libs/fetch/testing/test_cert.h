// A certificate authority and a server certificate made on the spot, so
// tests can serve HTTPS on loopback under the real host names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ossilan::fetch::testing {

struct TestCertificate {
    std::filesystem::path ca_file;    // the authority, to trust
    std::filesystem::path cert_file;  // the server's chain
    std::filesystem::path key_file;   // the server's key
};

// Writes the three PEM files into `dir`; the server certificate names every
// host of `hosts`. Aborts on an OpenSSL failure (a broken test set-up).
TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

}  // namespace ossilan::fetch::testing
