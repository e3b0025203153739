// The inference engine installed beside the program: the folder "engine" next
// to the running executable holds `llama-server` and its companion files, each
// listed with its SHA-256 in "components.json". Before the engine is used the
// executable must be there and every listed file present and unchanged.
//
//     auto engine = OSSILAN_TRY(check_engine(deps.program));             // "runtime"
//     auto server = locate_engine(deps.program);                         // or nothing
//     check_engine_with_progress(deps.program, channel);                 // one record per file
//
// The manifest is one JSON object: member name = a file of the engine folder
// (ASCII letters, digits, "-", "." and "_" only), value = its digest text. It
// lists the executable and at least one more file. Every listed file is
// hashed in full at every check: call these on a blocking worker only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <ossilan/base/result.h>
#include <ossilan/webapp/ipc.h>

#include "dispatch.h"

namespace ossilan::desktop {

// The server executable's file name (no suffix on this platform).
inline constexpr std::string_view server_file_name = "llama-server";
inline constexpr std::string_view engine_folder_name = "engine";
inline constexpr std::string_view manifest_file_name = "components.json";

// One verified file, sent on the progress channel of "inspect".
struct ComponentProgress {
    std::string file;         // the manifest's member name
    std::uint64_t done = 0;   // files verified so far, this one included
    std::uint64_t total = 0;  // members of the manifest
    friend bool operator==(const ComponentProgress&, const ComponentProgress&) = default;
};

// {"file", "done", "total"} in that order.
nlohmann::ordered_json progress_json(const ComponentProgress& progress);

// A passed engine check: the executable and the component names in ascending
// byte order.
struct EngineCheck {
    std::filesystem::path executable;
    std::vector<std::string> components;
};

// The path of the running program's executable (its real path), or nothing
// when the system cannot give it.
std::optional<std::filesystem::path> running_program();

// The program's folder joined with "engine" and `server_file_name`, when that
// names an existing regular file (a link is followed). `program` is the
// executable's path; nothing when it is absent or has no folder.
std::optional<std::filesystem::path> engine_path(const std::optional<std::filesystem::path>& program);

// `engine_path`, then `verify_components` with the engine folder and its
// manifest. Every failure is "runtime".
[[nodiscard]] Result<EngineCheck, ErrorName> check_engine(const std::optional<std::filesystem::path>& program);

// The same, sending one `ComponentProgress` per verified file on `progress`.
// A send that fails is ignored.
[[nodiscard]] Result<EngineCheck, ErrorName> check_engine_with_progress(
    const std::optional<std::filesystem::path>& program, const webapp::Channel& progress);

// The same check without progress; only the executable's path, or nothing on
// any failure.
std::optional<std::filesystem::path> locate_engine(const std::optional<std::filesystem::path>& program);

// Reads and checks the manifest and hashes every listed file in ascending
// name order; stops at the first failure ("runtime"). The member named like
// the executable is checked against `executable` itself.
[[nodiscard]] Result<std::vector<std::string>, ErrorName> verify_components(
    const std::filesystem::path& executable, const std::filesystem::path& engine_folder,
    const std::filesystem::path& manifest);

// The same, reporting each verified file to `report` (after it passed).
using ComponentReport = std::function<void(const ComponentProgress&)>;
[[nodiscard]] Result<std::vector<std::string>, ErrorName> verify_components_with_progress(
    const std::filesystem::path& executable, const std::filesystem::path& engine_folder,
    const std::filesystem::path& manifest, const ComponentReport& report);

// Sends each record on `channel`, ignoring a page that is gone.
ComponentReport send_components_to(webapp::Channel channel);

// The whole content of a small file; the system error's text on failure.
[[nodiscard]] Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace ossilan::desktop
