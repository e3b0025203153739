// The application's static configuration: identity, the one window, the page's
// security policy, capability, the bundle's icon names and the embedded asset
// tables. Built once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ossilan/webapp/assets.h>

namespace ossilan::webapp {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH" with plain decimal numbers (no leading zeros, no
// pre-release or build part); an error text otherwise.
[[nodiscard]] Result<SemVer, std::string> parse_semver(std::string_view text);

// A start page relative to the page's own origin ("index.html",
// "sub/page.html"); refuses absolute URLs, scheme-relative and empty paths.
// Gives the served path ("/index.html").
[[nodiscard]] Result<std::string, std::string> parse_start_page(std::string_view text);

struct WindowConfig {
    std::string label;
    std::string start_path;   // served path of the start page, e.g. "/index.html"
    std::string title;
    int width = 0, height = 0;          // initial inner size
    int min_width = 0, min_height = 0;  // minimum inner size
    bool resizable = true;
    bool centered = false;              // false: the system places the window
};

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct ApplicationConfig {
    std::string product_name;
    SemVer version;
    std::string version_text;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string security_policy;        // sent as Content-Security-Policy
    std::string front_end_dir;
    std::vector<std::string> bundle_icons;
    Capability capability;
    bool global_script_interface = true;
    AssetTable assets;                  // the page
    AssetTable window_icons;            // PNG images, smallest first
};

// The shell's nominal IPC endpoints named in the page's connect-src.
inline constexpr std::string_view ipc_scheme_source = "ipc:";
inline constexpr std::string_view ipc_host_source = "http://ipc.localhost";

// The custom scheme and host under which the page is served.
inline constexpr std::string_view page_scheme = "ossilan";
inline constexpr std::string_view page_origin = "ossilan://localhost";

}  // namespace ossilan::webapp
