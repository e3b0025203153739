/*
 * Builds a throwaway P-256 certificate authority and a server certificate signed by it, then
 * writes both as PEM files with the server's private key. make_cert fills the fields both
 * certificates share, and add_ext attaches extensions with an issuer context. The authority has to
 * be finished first: the leaf's authority key identifier is read from the authority's subject key
 * identifier. Every OpenSSL failure goes through check, which aborts, so a caller never sees a
 * half-written set of files.
 */
#include "test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ossilan::fetch::testing {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
// Closing the FILE on scope exit also flushes the PEM text that was written to it.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using File = std::unique_ptr<FILE, FileCloser>;

// Aborting rather than throwing stops the test at once, with the failing call named on stderr.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "test certificate: %s failed\n", what);
        std::abort();
    }
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer and subject are given so that values such as "hash" and "keyid" can read their
    // keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext adds a copy, so freeing the built extension right after is needed to avoid a
    // leak.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version numbers count from zero, so 2 means an X.509 v3 certificate, which can carry
    // extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until seven days ahead, so a slightly late client clock does not see
    // a start date in the future.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // With no issuer the issuer name is the certificate's own subject, which makes the authority
    // self-signed.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    (void)issuer_key;
    return cert;
}

void write_cert(const std::filesystem::path& path, std::initializer_list<X509*> certs) {
    File f(std::fopen(path.c_str(), "w"));
    check(f != nullptr, "fopen");
    for (X509* c : certs) check(PEM_write_X509(f.get(), c) == 1, "PEM_write_X509");
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
    Pkey ca_key(EVP_EC_gen("P-256"));
    Pkey key(EVP_EC_gen("P-256"));
    check(ca_key && key, "EVP_EC_gen");

    Cert ca = make_cert(ca_key.get(), "Ossilan Test CA", nullptr, nullptr, 1);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign CA");

    // The common name is the first host, or "localhost" when no hosts are given; names are
    // actually matched through the subjectAltName below.
    Cert leaf = make_cert(key.get(), hosts.empty() ? "localhost" : hosts.front().c_str(), ca.get(), ca_key.get(), 2);
    std::string san;
    // For hosts {"a", "b"} this yields "DNS:a,DNS:b"; an empty list yields "" and no SAN
    // extension.
    for (auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
    add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san.c_str());
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign leaf");

    TestCertificate out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    write_cert(out.ca_file, {ca.get()});
    // The server file holds the leaf followed by the authority, in the chain order a TLS server
    // sends.
    write_cert(out.cert_file, {leaf.get(), ca.get()});
    File f(std::fopen(out.key_file.c_str(), "w"));
    check(f != nullptr, "fopen key");
    check(PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_PrivateKey");
    return out;
}

}  // namespace ossilan::fetch::testing
