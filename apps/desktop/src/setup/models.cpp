/*
 * Maps a catalog row to paths under the models folder and checks a finished model file against the
 * row's SHA-256. The folder comes from the application data folder and the file name from the
 * row's URL. The download request and the check are both built by model_request, so they agree on
 * the destination.
 */
#include "setup/models.h"

#include <ossilan/fetch/hash.h>

namespace ossilan::desktop {

namespace fs = std::filesystem;

Result<fs::path, ErrorName> models_dir(const webapp::AppHandle& app) {
    return models_dir_in(app.app_data_dir());
}

Result<fs::path, ErrorName> models_dir_in(const fs::path& data_dir) {
    // A relative path is refused so the folder never depends on the current directory.
    if (data_dir.empty() || !data_dir.is_absolute()) return std::unexpected(ErrorName::Storage);
    return data_dir / models_folder_name;
}

std::string_view model_file_name(std::string_view url) {
    auto slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

Result<fetch::DownloadRequest, fetch::DownloadError> model_request(const CatalogModel& row,
                                                                   const fs::path& models_folder) {
    return fetch::DownloadRequest::make(row.url, models_folder / model_file_name(row.url), row.sha256,
                                        row.bytes);
}

fs::path rejected_path(const fs::path& model_file) {
    fs::path out = model_file;
    // replace_extension swaps only the last extension, so "model.gguf" becomes
    // "model.gguf.rejected".
    out.replace_extension("gguf.rejected");
    return out;
}

Result<fs::path, ErrorName> verify_model(const CatalogModel& row, const fs::path& models_folder) {
    auto request = model_request(row, models_folder);
    if (!request) return std::unexpected(ErrorName::Missing);
    const fs::path& file = request->destination();
    auto digest = fetch::sha256_file(file);
    if (!digest) return std::unexpected(ErrorName::Missing);
    // The file's path is returned only on an exact match between the hex digest text and the
    // catalog's text.
    if (fetch::to_hex(*digest) == row.sha256) return file;
    std::error_code ec;
    fs::rename(file, rejected_path(file), ec);  // replaces an older rejected file
    return std::unexpected(ec ? ErrorName::Storage : ErrorName::Fingerprint);
}

}  // namespace ossilan::desktop
