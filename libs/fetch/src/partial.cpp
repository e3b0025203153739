/*
 * Keeps the on-disk state that lets a download resume: a partial data file and a small text
 * sidecar beside the destination, recording the URL, SHA-256 and byte count the partial file
 * belongs to. partial_paths names both files. write_sidecar replaces the sidecar through a
 * temporary file and a rename, and read_sidecar parses it back. resume_offset keeps the partial
 * file's length only when the sidecar equals the current request. remove_partials deletes the
 * partial file, the sidecar and that temporary file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "file.h"
#include "ossilan/fetch/download.h"
#include "text.h"

namespace ossilan::fetch {
namespace fs = std::filesystem;
namespace {

// A path split into its folder and its file name; no file name when the last
// part is a root, "." or ".." (a trailing "/" or "/." is not a part).
struct NameSplit {
    fs::path folder;
    std::string name;
};

// Empty elements (from a trailing separator) are dropped, and so is "." after the first part; then
// a final root, "." or ".." is rejected. Example: "/tmp/x/" gives folder "/tmp" and name "x", "x"
// gives an empty folder, and "/" or "./" give no split.
std::optional<NameSplit> split_name(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const fs::path& element : path) {
        if (element.empty()) continue;
        if (element == "." && !parts.empty()) continue;
        parts.push_back(element);
    }
    if (parts.empty()) return std::nullopt;
    const fs::path& last = parts.back();
    if (last == "." || last == ".." || last == path.root_name() || last == path.root_directory() ||
        last.has_root_directory())
        return std::nullopt;
    NameSplit split;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) split.folder /= parts[i];
    split.name = last.string();
    return split;
}

fs::path sibling(const NameSplit& split, std::string_view suffix) {
    return split.folder / (split.name + std::string(suffix));
}

// For a meta path built by partial_paths, this is the same name write_sidecar gives its temporary
// file, so remove_partials also clears one left behind.
fs::path temporary_of(const fs::path& meta) {
    fs::path tmp = meta;
    tmp += ".tmp";
    return tmp;
}

IoError invalid_data(std::string text) { return IoError::make(IoErrorKind::InvalidData, std::move(text)); }

// A real sidecar is a few hundred bytes; a larger file, or one that is not a
// regular file at all (a pipe, a device), is never read.
constexpr std::uint64_t sidecar_max_bytes = 65'536;

// Reads in 4096-byte blocks until a read returns 0. Reads that report Interrupted are retried; any
// other read error is returned as is.
Result<std::string, IoError> read_sidecar_text(const fs::path& path) {
    UniqueFd fd = OSSILAN_TRY(detail::open_small_file(path, sidecar_max_bytes));
    std::string text;
    std::vector<std::byte> buf(4096);
    while (true) {
        auto n = detail::read_some(fd, buf);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(buf.data()), *n);
        // Grown since it was opened.
        if (text.size() > sidecar_max_bytes)
            return std::unexpected(IoError::make(IoErrorKind::InvalidData, "sidecar grew while it was read"));
    }
    return text;
}

// Lines as the sidecar reader sees them: "\n" or "\r\n" ends a line, the last
// line needs no end, and a final "\n" does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Example: "a\r\nb\n" gives "a" and "b", and "a\n\nb" gives "a", "" and "b". A CR with no LF
    // after it stays in the line. The views point into text, so they live only as long as the
    // caller's string.
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}


}  // namespace

// Both names are the destination's whole file name plus a suffix, in the same folder: "dl/m.gguf"
// gives "dl/m.gguf.part" and "dl/m.gguf.part.meta". A destination of "/" or ".." is InvalidInput.
Result<PartialPaths, IoError> partial_paths(const fs::path& destination) {
    auto split = split_name(destination);
    if (!split) return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "destination has no file name"));
    return PartialPaths{sibling(*split, ".part"), sibling(*split, ".part.meta")};
}

// Four lines go to a ".tmp" sibling, in the order read_sidecar checks them: the magic, url=,
// sha256= and bytes= in decimal. That file is then renamed over the sidecar, so a reader finds
// either the old sidecar or the complete new one.
Result<void, IoError> write_sidecar(const fs::path& meta, const Sidecar& sidecar) {
    auto split = split_name(meta);
    if (!split) return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "sidecar path has no file name"));
    fs::path tmp = sibling(*split, ".tmp");
    std::string text;
    text.reserve(64 + sidecar.url.size() + sidecar.sha256.size());
    text.append(sidecar_magic).append("\n");
    text.append("url=").append(sidecar.url).append("\n");
    text.append("sha256=").append(sidecar.sha256).append("\n");
    text.append("bytes=").append(std::to_string(sidecar.bytes)).append("\n");

    UniqueFd fd = OSSILAN_TRY(detail::open_truncated(tmp));
    OSSILAN_TRY(detail::write_all(fd, text));
    // On disk before the rename makes it visible.
    OSSILAN_TRY(detail::flush_to_disk(fd));
    // A write error reported only at close fails the call before anything is renamed into place.
    OSSILAN_TRY(detail::close_checked(std::move(fd)));
    return detail::rename_replacing(tmp, split->folder / split->name);
}

Result<std::string, std::string> sidecar_field(std::optional<std::string_view> line, std::string_view key) {
    if (!line) return std::unexpected("sidecar is missing " + std::string(key));
    std::string prefix = std::string(key) + "=";
    if (!line->starts_with(prefix))
        return std::unexpected("sidecar line " + detail::quoted(*line) + " is not " + std::string(key));
    return std::string(line->substr(prefix.size()));
}

Result<std::optional<Sidecar>, IoError> read_sidecar(const fs::path& meta) {
    if (!detail::exists_at(meta)) return std::optional<Sidecar>{};
    std::string text = OSSILAN_TRY(read_sidecar_text(meta));
    if (!detail::is_valid_utf8(text)) return std::unexpected(invalid_data("stream did not contain valid UTF-8"));

    auto lines = split_lines(text);
    auto line = [&](std::size_t i) -> std::optional<std::string_view> {
        if (i < lines.size()) return lines[i];
        return std::nullopt;
    };
    std::string_view version = line(0).value_or("");
    if (version != sidecar_magic) return std::unexpected(invalid_data("unknown sidecar version: " + std::string(version)));

    Sidecar sidecar;
    auto field = [&](std::size_t i, std::string_view key) -> Result<std::string, IoError> {
        auto v = sidecar_field(line(i), key);
        if (!v) return std::unexpected(invalid_data(std::move(v).error()));
        return std::move(*v);
    };
    sidecar.url = OSSILAN_TRY(field(1, "url"));
    sidecar.sha256 = OSSILAN_TRY(field(2, "sha256"));
    std::string size_text = OSSILAN_TRY(field(3, "bytes"));
    // parse_u64 accepts "+12" as 12 but rejects " 12" and "-1".
    auto size = detail::parse_u64(size_text);
    if (!size) return std::unexpected(invalid_data("sidecar byte count is not an integer: " + size_text));
    sidecar.bytes = *size;
    return std::optional<Sidecar>(std::move(sidecar));
}

// Returns 0 (start over) unless a regular partial file exists and its sidecar reads without error
// and equals the request's URL, hex digest and byte count. A sidecar read error also gives 0; only
// a failing stat is returned as an error. Example: for a 1000-byte request, a 600-byte partial
// gives 600, one of exactly 1000 gives 1000, and one of 1200 gives 0.
Result<std::uint64_t, IoError> resume_offset(const DownloadRequest& request) {
    PartialPaths paths = OSSILAN_TRY(partial_paths(request.destination()));
    Sidecar expected{request.url(), to_hex(request.sha256()), request.bytes()};
    // The partial file first: a sidecar alone resumes nothing.
    if (!detail::is_regular_file_at(paths.part)) return 0;
    auto found = read_sidecar(paths.meta);
    if (!found || !*found || **found != expected) return 0;
    struct stat st;
    if (::stat(paths.part.c_str(), &st) != 0) return std::unexpected(IoError::from_errno("stat"));
    auto length = static_cast<std::uint64_t>(st.st_size);
    return length > request.bytes() ? 0 : length;
}

void remove_partials(const PartialPaths& paths) {
    // Failures (absent, a folder, no permission) are of no consequence here.
    ::unlink(paths.part.c_str());
    ::unlink(paths.meta.c_str());
    ::unlink(temporary_of(paths.meta).c_str());
}

}  // namespace ossilan::fetch
