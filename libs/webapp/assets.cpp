/*
 * Looks up embedded page assets by exact path, inflates their Brotli data into a buffer of the
 * recorded size, and picks a content type from the file name. The output buffer is sized to the
 * table's recorded length, so a stream that inflates larger fails instead of growing the buffer.
 */
#include <ossilan/webapp/assets.h>

#include <brotli/decode.h>

namespace ossilan::webapp {

const PageAsset* find_asset(AssetTable table, std::string_view path) {
    for (const auto& a : table)
        if (a.path == path) return &a;
    return nullptr;
}

Result<std::vector<std::uint8_t>, std::string> decompress(const PageAsset& asset) {
    std::vector<std::uint8_t> out(asset.size);
    // Starts as the buffer's capacity; the decoder replaces it with the count of bytes actually
    // produced.
    std::size_t written = out.size();
    auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written,
                                      out.data());
    if (rc != BROTLI_DECODER_RESULT_SUCCESS)
        return std::unexpected("damaged compressed asset " + std::string(asset.path));
    // A stream that ends early still succeeds in Brotli, so it is caught here.
    if (written != asset.size)
        return std::unexpected("compressed asset " + std::string(asset.path) +
                               " has the wrong length");
    return out;
}

std::string_view content_type(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // NOTICE has no extension, so it must be matched before the dot search.
    if (name == "NOTICE") return "text/plain";
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    // Keeps the dot and uses the last one, so "app.min.js" gives ".js"; matching is
    // case-sensitive, so ".PNG" falls through to octet-stream.
    auto ext = name.substr(dot);
    if (ext == ".html") return "text/html";
    if (ext == ".css") return "text/css";
    if (ext == ".js") return "text/javascript";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".webp") return "image/webp";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".txt") return "text/plain";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

}  // namespace ossilan::webapp
