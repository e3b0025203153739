/*
 * Finds the user's data folder. An absolute XDG_DATA_HOME wins; otherwise an absolute HOME, or
 * else the home from the password entry, gets ".local/share" appended. The choice is made in
 * detail::user_data_dir_from with the inputs passed in, so tests can supply them. The password
 * entry is read only when HOME is unset or not absolute.
 */
#include "ossilan/base/user_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ossilan {

namespace detail {

std::optional<std::filesystem::path> user_data_dir_from(
    const char* xdg_data_home, const char* home, const std::function<std::string()>& account_home) {
    namespace fs = std::filesystem;
    if (xdg_data_home && fs::path(xdg_data_home).is_absolute()) return fs::path(xdg_data_home);
    // A relative HOME would make the folder depend on where the program was
    // started, so the password entry is asked instead.
    fs::path base = home ? fs::path(home) : fs::path();
    if (!base.is_absolute()) base = account_home();
    // An empty answer from password_home is an empty path, which is not absolute, so the result is
    // empty.
    if (!base.is_absolute()) return std::nullopt;
    return base / ".local" / "share";
}

}  // namespace detail

namespace {

std::string password_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for no limit, hence the 4096-byte start.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    // On ERANGE the buffer doubles until it reaches 1 MiB; from 4096 that is eight doublings.
    while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // A failed lookup, no entry or no home field all give "".
    return rc == 0 && found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
    return detail::user_data_dir_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), password_home);
}

}  // namespace ossilan
