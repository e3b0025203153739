/*
 * Verifies the engine installed beside the running program. It finds the server executable under
 * the program's folder, reads the JSON manifest of file digests, and hashes each listed file,
 * reporting each success to a callback when one is given. The internal check runs engine_path,
 * then verify_components_with_progress. check_engine, check_engine_with_progress and locate_engine
 * all go through it and differ only in progress reporting and in how a failure is returned. Every
 * failure folds into "runtime".
 */
#include "setup/engine_files.h"

#include <map>

#include <ossilan/fetch/hash.h>

namespace ossilan::desktop {

namespace fs = std::filesystem;

namespace {

// Only these bytes may appear in a manifest name, so no name can hold a path separator or a
// non-ASCII byte.
bool is_name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The manifest's members by name, ascending byte order; a name given twice
// keeps its last value.
Result<std::map<std::string, std::string>, ErrorName> read_manifest(const fs::path& manifest) {
    auto text = read_whole_file(manifest);
    // The read error's text is dropped; the caller only learns "runtime".
    if (!text) return std::unexpected(ErrorName::Runtime);
    // Strict: white space around the object only, nothing after it.
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // Any parse error is refused, and so is a top-level array, string, number or other non-object.
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(ErrorName::Runtime);
    std::map<std::string, std::string> members;
    for (const auto& [name, value] : parsed.items()) {
        // One non-string value fails the whole manifest, even when every other member is valid.
        if (!value.is_string()) return std::unexpected(ErrorName::Runtime);
        // std::map sorts by name, which sets the order in which files are hashed and reported.
        members[name] = value.get<std::string>();
    }
    return members;
}

Result<EngineCheck, ErrorName> check(const std::optional<fs::path>& program, const ComponentReport& report) {
    auto executable = engine_path(program);
    if (!executable) return std::unexpected(ErrorName::Runtime);
    fs::path folder = executable->parent_path();
    // Refuses an executable path with no folder part, since the manifest could not be placed.
    if (folder.empty()) return std::unexpected(ErrorName::Runtime);
    // The manifest is read from the same folder that holds the executable.
    auto names = OSSILAN_TRY(verify_components_with_progress(*executable, folder,
                                                             folder / manifest_file_name, report));
    return EngineCheck{std::move(*executable), std::move(names)};
}

}  // namespace

nlohmann::ordered_json progress_json(const ComponentProgress& progress) {
    nlohmann::ordered_json out;
    out["file"] = progress.file;
    out["done"] = progress.done;
    out["total"] = progress.total;
    return out;
}

std::optional<fs::path> engine_path(const std::optional<fs::path>& program) {
    if (!program) return std::nullopt;
    fs::path folder = program->parent_path();
    if (folder.empty()) return std::nullopt;
    fs::path executable = folder / engine_folder_name / server_file_name;
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing; any such case
    // gives nothing.
    if (!fs::is_regular_file(executable, ec)) return std::nullopt;  // follows a link
    return executable;
}

Result<EngineCheck, ErrorName> check_engine(const std::optional<fs::path>& program) {
    return check(program, nullptr);
}

Result<EngineCheck, ErrorName> check_engine_with_progress(const std::optional<fs::path>& program,
                                                          const webapp::Channel& progress) {
    return check(program, send_components_to(progress));
}

std::optional<fs::path> locate_engine(const std::optional<fs::path>& program) {
    auto checked = check_engine(program);
    // The error is dropped; callers only see whether an engine passed the check.
    if (!checked) return std::nullopt;
    return std::move(checked->executable);
}

Result<std::vector<std::string>, ErrorName> verify_components(const fs::path& executable,
                                                              const fs::path& engine_folder,
                                                              const fs::path& manifest) {
    return verify_components_with_progress(executable, engine_folder, manifest, nullptr);
}

Result<std::vector<std::string>, ErrorName> verify_components_with_progress(
    const fs::path& executable, const fs::path& engine_folder, const fs::path& manifest,
    const ComponentReport& report) {
    auto members = OSSILAN_TRY(read_manifest(manifest));
    const std::string own_name(server_file_name);
    // The executable must itself be listed, so it is always hashed.
    if (!members.contains(own_name)) return std::unexpected(ErrorName::Runtime);
    // With the executable required, a size under 2 means it is the only member, and that manifest
    // is refused.
    if (members.size() < 2) return std::unexpected(ErrorName::Runtime);

    std::vector<std::string> names;
    for (const auto& [name, expected] : members) {
        for (unsigned char c : name)
            if (!is_name_byte(c)) return std::unexpected(ErrorName::Runtime);
        // The executable's entry is hashed at the given executable path; every other name is read
        // from engine_folder.
        fs::path file = name == own_name ? executable : engine_folder / name;
        auto digest = fetch::sha256_file(file);
        // The digest is compared as text after to_hex, so the manifest value must match that
        // spelling exactly. A file that cannot be hashed fails the same way as a mismatch.
        if (!digest || fetch::to_hex(*digest) != expected) return std::unexpected(ErrorName::Runtime);
        names.push_back(name);
        // done is counted after the push, so with three members the reports read 1/3, 2/3, 3/3. A
        // failure stops them early, and no report is sent for the failing file.
        if (report) report(ComponentProgress{name, names.size(), members.size()});
    }
    return names;
}

ComponentReport send_components_to(webapp::Channel channel) {
    // The channel is moved into the callback, so it lives as long as the returned function.
    return [channel = std::move(channel)](const ComponentProgress& p) {
        (void)channel.send(progress_json(p));  // a page that is gone changes nothing here
    };
}

}  // namespace ossilan::desktop
