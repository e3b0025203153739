// Embedded page assets: the files of the page, stored Brotli-compressed in the
// executable and served by path.
//
// The table is generated at build time (tools/embed). Lookups are exact: a
// path is either in the table or answered as not found.
//
//     auto asset = find_asset(table, "/index.html");
//     if (asset) auto bytes = decompress(**asset);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ossilan/base/result.h>

namespace ossilan::webapp {

struct PageAsset {
    std::string_view path;                        // begins with "/"
    std::span<const std::uint8_t> compressed;     // Brotli stream
    std::size_t size = 0;                         // decompressed length
};

using AssetTable = std::span<const PageAsset>;

// The entry whose path equals `path` byte for byte, or nothing.
const PageAsset* find_asset(AssetTable table, std::string_view path);

// The decompressed bytes; an error text when the stream is damaged or does not
// have the recorded length.
[[nodiscard]] Result<std::vector<std::uint8_t>, std::string> decompress(const PageAsset& asset);

// Content type by the file's extension; "NOTICE" and ".txt" are plain text.
// Anything else is served as "application/octet-stream".
std::string_view content_type(std::string_view path);

}  // namespace ossilan::webapp
