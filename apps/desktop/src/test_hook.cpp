/*
 * Lets end-to-end tests drive the desktop app through environment variables and extra "__test_"
 * commands. deps overrides the product's dependencies before the app is built: the engine program,
 * catalog, hub routing, memory budget and free space. install wraps the product's command handler,
 * loads an optional page script and arms a deadline. The page then calls __test_report, and
 * after_run_event turns its failure count into the exit status: 1 for failed checks, 2 for bad
 * test settings, 3 for a run that hit the deadline.
 */
#include "test_hook.h"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <ossilan/fetch/http.h>
#include <ossilan/testing/processes.h>
#include <ossilan/webapp/testing.h>

namespace ossilan::desktop::test_hook {

namespace {
// Set by __test_report to the number of failed checks; only a positive count changes the exit
// status.
int failures = -1;  // -1: no report (a plain close)

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool handle(webapp::Invoke& call) {
    using nlohmann::json;
    // A payload that is not JSON becomes null, so every args.value below falls back to its
    // default.
    const json args = std::holds_alternative<json>(call.payload) ? std::get<json>(call.payload) : json();
    if (call.name == "__test_served") {
        json list = json::array();
        for (const auto& r : webapp::served_responses(*call.app))
            list.push_back({{"uri", r.uri}, {"status", r.status}, {"mime", r.mime}});
        call.responder.resolve(list);
    } else if (call.name == "__test_resize") {
        webapp::resize_window(*call.app, args.value("width", 0), args.value("height", 0));
        call.responder.resolve(json());
    } else if (call.name == "__test_screenshot") {
        // {"name"}: the window as <artifacts>/<name>.png, answered once written.
        const std::string dir = env("OSSILAN_TEST_ARTIFACTS");
        const std::string name = args.value("name", "");
        // A slash in the name is refused so the file stays directly in the artifacts folder.
        if (dir.empty() || name.empty() || name.find('/') != std::string::npos) {
            call.responder.reject_text("no artifacts folder or no plain name");
            return true;
        }
        std::filesystem::create_directories(dir);
        // The responder moves into a shared pointer so the callback, which answers after this
        // function has returned, can own it.
        auto responder = std::make_shared<webapp::Responder>(std::move(call.responder));
        webapp::save_window_png(*call.app, std::filesystem::path(dir) / (name + ".png"),
                                [responder](Result<void, std::string> shot) {
                                    if (shot) responder->resolve(json());
                                    else responder->reject_text(shot.error());
                                });
    } else if (call.name == "__test_click") {
        // {"x", "y"}: a user's click at that point of the page. Answered
        // first, so that the page is free to handle the click.
        const int x = args.value("x", 0), y = args.value("y", 0);
        call.responder.resolve(json());
        webapp::click_page(*call.app, x, y);
    } else if (call.name == "__test_clipboard") {
        // The clipboard's text, as another application would paste it.
        auto responder = std::make_shared<webapp::Responder>(std::move(call.responder));
        webapp::read_clipboard_text([responder](std::string text) { responder->resolve(json(text)); });
    } else if (call.name == "__test_close") {
        call.responder.resolve(json());
        call.app->close_window();
    } else if (call.name == "__test_report") {
        // The count restarts at 0, so any report, even one where every check passed, gives a
        // defined outcome.
        failures = 0;
        const json results = args.value("results", json::array());
        for (const auto& r : results) {
            bool ok = r.value("ok", false);
            if (!ok) ++failures;
            std::cout << (ok ? "ok   " : "FAIL ") << r.value("name", "?") << " "
                      << (ok ? "" : r.value("detail", "")) << "\n";
        }
        // An empty list counts as one failure, so a page that ran no checks cannot pass.
        if (results.empty()) failures = 1;
        auto [w, h] = webapp::window_inner_size(*call.app);
        bool sized = w == 960 && h == 640;
        std::cout << (sized ? "ok   " : "FAIL ") << "window inner size 960 x 640 (" << w << " x " << h
                  << ")\n";
        if (!sized) ++failures;
        call.responder.resolve(json());
        auto app = call.app;
        std::string dir = env("OSSILAN_TEST_ARTIFACTS");
        if (dir.empty()) {
            app->close_window();
            return true;
        }
        std::filesystem::create_directories(dir);
        // Closing waits for the screenshot; a failed shot adds one failure before the window
        // closes.
        webapp::save_window_png(*app, std::filesystem::path(dir) / "ossilan-window.png",
                                [app](Result<void, std::string> shot) {
                                    if (!shot) {
                                        std::cout << "FAIL screenshot " << shot.error() << "\n";
                                        ++failures;
                                    }
                                    app->close_window();
                                });
    } else {
        // An unknown "__test_" name returns false and leaves the call unhandled.
        return false;
    }
    return true;
}
[[noreturn]] void refuse(const std::string& what) {
    std::cerr << "test hook: " << what << "\n";
    std::exit(2);
}

std::uint64_t read_count(const char* name, const std::string& text) {
    try {
        std::size_t used = 0;
        // stoull skips leading spaces and accepts a minus sign by wrapping, so "-1" becomes the
        // largest value, hence the '-' check; "12abc" stops with used 2 of 5 and is refused too.
        auto value = std::stoull(text, &used);
        if (used == text.size() && text.find('-') == std::string::npos) return value;
    } catch (const std::exception&) {
    }
    refuse(std::string(name) + " is not a count of bytes: " + text);
}

// "https://host/" -> "host"
std::string host_of(std::string_view prefix) {
    prefix.remove_prefix(std::string_view("https://").size());
    prefix.remove_suffix(1);
    return std::string(prefix);
}
// Direct children of this process named "llama-server" that have not ended
// (zombies excluded).
int live_servers() {
    int count = 0;
    for (const auto& entry : ossilan::testing::process_entries())
        if (entry.parent == ::getpid() && !entry.gone() && entry.name == "llama-server") ++count;
    return count;
}
}  // namespace

CommandDeps deps(CommandDeps product) {
    using nlohmann::json;
    CommandDeps out = std::move(product);
    if (std::string program = env("OSSILAN_TEST_PROGRAM"); !program.empty()) out.program = program;
    if (std::string text = env("OSSILAN_TEST_CATALOG"); !text.empty()) {
        // Parsing without exceptions gives a discarded value on bad JSON, which is not an array
        // and so is refused.
        json rows = json::parse(text, nullptr, false);
        if (!rows.is_array()) refuse("OSSILAN_TEST_CATALOG is not a JSON array");
        // The test catalog replaces the product's rows entirely, in the given order.
        out.catalog.clear();
        for (const json& row : rows) {
            try {
                // at() throws on a missing key or a value of the wrong type, and the row is then
                // refused with the library's message.
                out.catalog.push_back(CatalogModel{row.at("id"), row.at("name"), row.at("url"),
                                                   row.at("sha256"), row.at("bytes"), row.at("kv_bytes")});
            } catch (const json::exception& e) {
                refuse(std::string("OSSILAN_TEST_CATALOG row ") + row.dump() + ": " + e.what());
            }
        }
    }
    if (std::string port = env("OSSILAN_TEST_HUB_PORT"); !port.empty()) {
        std::vector<std::string> hosts = {host_of(fetch::hub_prefix)};
        for (auto prefix : fetch::delivery_prefixes) hosts.push_back(host_of(prefix));
        out.routing.connect_to.clear();
        for (const auto& host : hosts) out.routing.connect_to.push_back(host + ":443:127.0.0.1:" + port);
        out.routing.ca_file = env("OSSILAN_TEST_HUB_CA");
    }
    if (std::string budget = env("OSSILAN_TEST_BUDGET_MIB"); !budget.empty()) {
        std::optional<std::uint64_t> mib;
        // "unknown" leaves the budget absent, which download_model answers with "unknown"; any
        // other text must be a count.
        if (budget != "unknown") mib = read_count("OSSILAN_TEST_BUDGET_MIB", budget);
        out.probe_hardware = [mib] {
            engine::HardwareReport report;
            report.budget_mib = mib;
            return report;
        };
    }
    if (std::string free = env("OSSILAN_TEST_FREE_BYTES"); !free.empty()) {
        std::uint64_t bytes = read_count("OSSILAN_TEST_FREE_BYTES", free);
        // Every folder reports the same free bytes, so the space rule can be tested without
        // filling a disk.
        out.available_space = [bytes](const std::filesystem::path&) -> Result<std::uint64_t, fetch::IoError> {
            return bytes;
        };
    }
    return out;
}

void install(webapp::Builder& builder, webapp::InvokeHandler product) {
    const bool mark = env("OSSILAN_TEST_MARK_FIRST_CALL") == "1";
    // marked lives in the mutable lambda, so only the first command, whatever its name, is timed.
    builder.invoke_handler([product, mark, marked = false](webapp::Invoke& call) mutable {
        if (mark && !marked) {
            // For the start-up benchmark: when the page's first command arrived.
            marked = true;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
            std::cout << "first-command " << call.name << " " << ns << std::endl;
        }
        if (call.name.starts_with("__test_")) return handle(call);
        return product(call);
    });
    builder.record_responses();
    std::string path = env("OSSILAN_TEST_SCRIPT");
    if (!path.empty()) {
        std::ifstream in(path);
        std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A file that cannot be opened leaves the stream failed and the script empty; a readable
        // but empty file still passes.
        if (!in && script.empty()) {
            std::cerr << "test hook: cannot read " << path << "\n";
            std::exit(2);
        }
        builder.test_script(std::move(script));
    }
    // A page that never reports must not hang the test run.
    guint deadline = 90;
    if (std::string seconds = env("OSSILAN_TEST_DEADLINE_S"); !seconds.empty())
        deadline = static_cast<guint>(read_count("OSSILAN_TEST_DEADLINE_S", seconds));
    // The timer fires once on the GLib main loop; _exit ends the process at once, skipping exit
    // hooks and destructors.
    g_timeout_add_seconds(deadline, [](gpointer) -> gboolean {
        std::cout << "FAIL the page did not finish in time\n" << std::flush;
        _exit(3);
    }, nullptr);
}

void before_context() {
    // Makes the configuration step fail on demand, so tests can check how start-up reports it.
    if (env("OSSILAN_TEST_FAIL_CONTEXT") == "1")
        throw std::runtime_error("injected failure of the configuration step");
}

void after_run_event(webapp::AppHandle&, webapp::RunEvent event) {
    if (event == webapp::RunEvent::ExitRequested) {
        // Before the exit hook: shows that the count below sees a server at all.
        std::cout << "servers before exit: " << live_servers() << "\n" << std::flush;
        return;
    }
    if (event != webapp::RunEvent::Exit) return;
    std::cout << "exit hook ran\n" << std::flush;
    // The exit hook returns only once the server it stopped is gone.
    std::cout << "servers at exit: " << live_servers() << "\n" << std::flush;
    // With no report (-1) or no failures the process ends normally; a failed check forces exit
    // code 1 at once.
    if (failures > 0) {
        std::cout << "checks failed\n" << std::flush;
        _exit(1);
    }
}

}  // namespace ossilan::desktop::test_hook
