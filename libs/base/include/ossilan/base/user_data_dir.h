// The per-user data folder: where the application keeps its files for the
// user who runs it. One lookup for every library that needs it.
//
//     auto data = ossilan::user_data_dir();  // e.g. /home/ann/.local/share
//     if (!data) ...                         // no folder can be used
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ossilan {

// $XDG_DATA_HOME when it is absolute, else <home>/.local/share with the home
// folder from $HOME when it is absolute, else from the user's password entry.
// Nothing when none of them gives an absolute folder: the caller decides what
// to do then, never the current folder. The folder is not created here.
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();

namespace detail {

// The rule of the Linux lookup, from the values it reads: the two variables
// as the environment gives them (null when unset), and the home folder of the
// password entry, asked only when needed ("" when there is none).
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir_from(
    const char* xdg_data_home, const char* home, const std::function<std::string()>& account_home);

}  // namespace detail

}  // namespace ossilan
