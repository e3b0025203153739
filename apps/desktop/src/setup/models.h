// The models folder and the model files in it.
//
// The models folder is the application's data folder ($XDG_DATA_HOME, else
// ~/.local/share, joined with the identifier "app.ossilan.desktop") joined
// with "models". A row's model file is that folder joined with the last
// segment of the row's URL; its download's partial files lie beside it. A
// model file that fails its check is renamed to "<stem>.gguf.rejected",
// replacing an older rejected file; nothing reads or deletes that file later.
//
//     auto dir = OSSILAN_TRY(models_dir(app));                // "storage"
//     auto request = model_request(row, dir);                 // for the download
//     auto file = OSSILAN_TRY(verify_model(row, dir));        // hashes the whole file
#pragma once

#include <filesystem>

#include <ossilan/base/result.h>
#include <ossilan/fetch/download.h>
#include <ossilan/webapp/app.h>

#include "dispatch.h"
#include "setup/catalog.h"

namespace ossilan::desktop {

inline constexpr std::string_view models_folder_name = "models";

// The models folder under `app`'s data folder, or "storage" when the data
// folder cannot be resolved (not an absolute path). Creates nothing.
[[nodiscard]] Result<std::filesystem::path, ErrorName> models_dir(const webapp::AppHandle& app);

// The same from a data folder already resolved (empty when it could not be).
[[nodiscard]] Result<std::filesystem::path, ErrorName> models_dir_in(const std::filesystem::path& data_dir);

// The model file's name: the text after the last "/" of `url` (all of it
// when there is none).
std::string_view model_file_name(std::string_view url);

// The download request of `row` into `models_folder`. The rows of the
// catalog always pass the request's checks; a row that does not gives the
// request's error.
[[nodiscard]] Result<fetch::DownloadRequest, fetch::DownloadError> model_request(
    const CatalogModel& row, const std::filesystem::path& models_folder);

// The rejected file's path: the model file's extension "gguf" becomes
// "gguf.rejected".
std::filesystem::path rejected_path(const std::filesystem::path& model_file);

// Hashes the row's model file. Its path when the digest matches; "missing"
// when it cannot be hashed (absent, unreadable, a folder); otherwise it is
// renamed to its rejected name ("fingerprint"), or "storage" if the rename
// fails and the file keeps its name. Blocking worker only.
[[nodiscard]] Result<std::filesystem::path, ErrorName> verify_model(const CatalogModel& row,
                                                                    const std::filesystem::path& models_folder);

}  // namespace ossilan::desktop
