// The application's configuration: identity, the window "main", the page's
// security policy, capability, bundle icons and the embedded assets. Assembled
// once at start-up on a thread of its own with an 8 MiB stack.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include <ossilan/base/os_error.h>
#include <ossilan/base/result.h>
#include <ossilan/webapp/config.h>

namespace ossilan::desktop {

// The page's content security policy, four directives in this order.
inline constexpr std::string_view security_policy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";

// Assembles the configuration from constants and the embedded tables. Parses
// the version and the start page; a parse failure is the error text. Reads no
// file, environment variable or setting.
[[nodiscard]] Result<webapp::ApplicationConfig, std::string> application_context(
    webapp::AssetTable assets, webapp::AssetTable window_icons);

// The body of the configuration thread: application_context, unchanged.
[[nodiscard]] Result<webapp::ApplicationConfig, std::string> context_thread(
    webapp::AssetTable assets, webapp::AssetTable window_icons);

// How the configuration thread can fail.
struct ThreadStartFailed {
    OsError error;  // from pthread_create
};
struct ContextFailed {
    std::string report;  // the failure's own report
};
using ContextError = std::variant<ThreadStartFailed, ContextFailed>;

inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Runs `body` on a new thread with an 8 MiB stack and joins it. An exception
// escaping `body` is a ContextFailed with its message.
[[nodiscard]] Result<webapp::ApplicationConfig, ContextError> run_context_thread(
    std::function<Result<webapp::ApplicationConfig, std::string>()> body);

}  // namespace ossilan::desktop
