// SHA-256 of files and the one text form of a digest.
//
// A digest is 32 bytes; its text is 64 lower-case hexadecimal characters,
// high half of each byte first. That text is the only form in which digests
// are stored or compared as text (catalog, components list, sidecar, errors).
//
//     auto d = OSSILAN_TRY(sha256_file(path));
//     if (to_hex(d) != expected_text) ...
//
// Hashing a model file takes seconds: call `sha256_file` on a worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ossilan/base/result.h"
#include "ossilan/fetch/error.h"

namespace ossilan::fetch {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the whole file, streamed through one 64 KiB buffer. The open or
// read error is returned unchanged; no partial digest is ever returned.
[[nodiscard]] Result<Digest, IoError> sha256_file(const std::filesystem::path& path);

// SHA-256 of bytes in memory.
Digest sha256_bytes(std::string_view bytes);

// The 64-character lower-case text of a digest.
std::string to_hex(const Digest& digest);

// Digest text back to bytes: white space at both ends is ignored, then exactly
// 64 hexadecimal digits of either case. Anything else is `BadSha256`.
[[nodiscard]] Result<Digest, DownloadError> parse_sha256(std::string_view text);

}  // namespace ossilan::fetch
