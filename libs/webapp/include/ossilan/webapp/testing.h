// Support for test hosts: reading the window as a person would see it. The
// product never calls these.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <ossilan/base/result.h>
#include <ossilan/webapp/app.h>

namespace ossilan::webapp {

// Writes what the window shows (its page) as a PNG, then calls `done` on the
// main loop. Main thread only.
void save_window_png(AppHandle& handle, const std::filesystem::path& path,
                     std::function<void(Result<void, std::string>)> done);

// One response the page received, as WebKit saw it.
struct ServedResponse {
    std::string uri;
    unsigned status = 0;
    std::string mime;  // the content type as WebKit took it
};

// Every response since the window opened, in order. Needs
// Builder::record_responses. Main thread only.
std::vector<ServedResponse> served_responses(AppHandle& handle);

// The title of the page shown, "" when none. Main thread only.
std::string page_title(AppHandle& handle);

// Asks for a new inner size, as a user's drag would; the window's limits
// apply. Main thread only.
void resize_window(AppHandle& handle, int width, int height);

// The window's inner size in pixels, {0, 0} when it is closed. Main thread only.
std::pair<int, int> window_inner_size(AppHandle& handle);

// Clicks the first mouse button at (x, y) of the page's view, in CSS pixels of
// the page, as a user's click would: the page sees a trusted click that
// carries a user gesture. Main thread only.
void click_page(AppHandle& handle, int x, int y);

// Puts `text` on the clipboard the way another application's copy would.
// Main thread only.
void set_clipboard_text(const std::string& text);

// The text on the clipboard ("" when it holds none), given to `done` on the
// main loop. Main thread only.
void read_clipboard_text(std::function<void(std::string)> done);

}  // namespace ossilan::webapp
