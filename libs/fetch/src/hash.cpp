/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either of a whole file streamed
 * through the file layer or of bytes in memory, and converts digests to and from 64-character hex.
 * File errors come back as IoError, a malformed hex text as BadSha256, and any OpenSSL failure
 * aborts the process.
 */
#include "ossilan/fetch/hash.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "file.h"
#include "text.h"

namespace ossilan::fetch {
namespace {

// Lets the unique_ptr free the context on every return, including the early ones from OSSILAN_TRY.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

constexpr std::size_t buffer_size = 65'536;

// EVP failures mean the process is out of memory or OpenSSL is broken; there
// is no sensible value to return.
MdCtx start_sha256() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
    return ctx;
}

Digest finish(EVP_MD_CTX* ctx) {
    Digest d{};
    unsigned int len = 0;
    // The length check ensures every byte of the Digest was written.
    if (EVP_DigestFinal_ex(ctx, d.data(), &len) != 1 || len != d.size()) std::abort();
    return d;
}

// Accepts both letter cases: 'B' and 'b' give 11; anything else gives -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<Digest, IoError> sha256_file(const std::filesystem::path& path) {
    UniqueFd fd = OSSILAN_TRY(detail::open_for_read(path));
    MdCtx ctx = start_sha256();
    std::vector<std::byte> buf(buffer_size);
    while (true) {
        std::size_t n = OSSILAN_TRY(detail::read_some(fd, buf));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) std::abort();
    }
    return finish(ctx.get());
}

Digest sha256_bytes(std::string_view bytes) {
    MdCtx ctx = start_sha256();
    if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) std::abort();
    return finish(ctx.get());
}

std::string to_hex(const Digest& digest) {
    static constexpr char alphabet[] = "0123456789abcdef";
    std::string out(64, '\0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // High nibble then low: byte 0xA7 gives "a7", always lowercase.
        out[2 * i] = alphabet[digest[i] >> 4];
        out[2 * i + 1] = alphabet[digest[i] & 0x0F];
    }
    return out;
}

Result<Digest, DownloadError> parse_sha256(std::string_view text) {
    // Surrounding space, such as a trailing newline, is dropped; exactly 64 hex characters must
    // remain, each pair one byte.
    text = detail::trim_unicode_space(text);
    if (text.size() != 64) return std::unexpected(download_error::BadSha256{});
    Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(download_error::BadSha256{});
        d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return d;
}

}  // namespace ossilan::fetch
