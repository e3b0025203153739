// Test host of the shell: the framework with a test page and test commands.
// The page runs its checks from inside WebKit and reports them back; the host
// prints one line per check and ends with the number of failures as exit code.
//
//     webapp_shell_host <bridge|reload|close|foreign|clipboard> <artifact-dir>
#include <utility>

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include <ossilan/webapp/app.h>
#include <ossilan/webapp/runtime.h>
#include <ossilan/webapp/testing.h>

namespace ossilan::webapp {
// The asset table of the test page, handed to config.assets in main.
AssetTable shell_test_page();
}

using namespace ossilan::webapp;
using ossilan::Result;
using nlohmann::json;

namespace {

// Set from argv[1]; the page asks for it through the "scenario" command, and the exit hook
// branches on it.
std::string scenario;
std::filesystem::path artifacts;
// Guards held, which the "hold" and "send_held" commands and the exit hook all reach.
std::mutex held_lock;
std::optional<Channel> held;
// Stays -1 until a report or the foreign check sets it, so an exit before either counts as failed
// in the exit hook.
int failures = -1;
// The foreign check passes only if this stays false, meaning the page that is not ours never
// reached a handler.
bool foreign_call_handled = false;

// Reads a reference such as "__CHANNEL__:3" under `key` in the call's JSON args and binds it to
// the calling page. Byte payloads, a missing key and a malformed value each give an error text for
// reject_text.
Result<Channel, std::string> channel_arg(const Invoke& call, const char* key) {
    const auto* args = std::get_if<json>(&call.payload);
    if (!args || !args->is_object() || !args->contains(key)) return std::unexpected("missing channel");
    auto id = parse_channel_ref((*args)[key]);
    if (!id) return std::unexpected("invalid channel value `" + (*args)[key].dump() + "`");
    return Channel(call.page, *id);
}

// Returns true once the call has been answered or its responder handed on, and false for a name it
// does not know.
bool handle(Invoke& call) {
    // Byte payloads leave args as a null JSON value; the commands that use it expect JSON args.
    const json args = std::holds_alternative<json>(call.payload) ? std::get<json>(call.payload) : json();
    if (call.name == "scenario") {
        call.responder.resolve(json(scenario));
    } else if (call.name == "echo") {
        if (auto* bytes = std::get_if<Bytes>(&call.payload))
            call.responder.resolve(json{{"bytes", *bytes}});
        else
            call.responder.resolve(args);
    } else if (call.name == "nothing") {
        call.responder.resolve(json());
    } else if (call.name == "fail") {
        call.responder.reject(json("busy"));
    } else if (call.name == "count") {
        auto ch = channel_arg(call, "progress");
        if (!ch) {
            call.responder.reject_text(ch.error());
            return true;
        }
        // With n = 0 the job sends no records and the call resolves at once.
        int n = args.value("n", 0);
        // Records come from a blocking worker, the answer from a runtime task.
        Runtime::global().spawn(
            [](Channel ch, int n, Responder r) -> asio::awaitable<void> {
                // The coroutine lambda captures nothing and takes the channel, count and responder
                // as parameters, so they are stored in its frame. The job stops at the first
                // failed send, so a closed page ends the loop early and the call is rejected with
                // "closed".
                auto job = [ch, n] {
                    for (int i = 0; i < n; ++i)
                        if (!ch.send(json{{"index", i}})) return false;
                    return true;
                };
                auto sent = co_await spawn_blocking(job);
                // sent is an error when the job threw or was dropped; *sent is false when the
                // channel closed during the loop.
                if (sent && *sent) r.resolve(json());
                else r.reject(json("closed"));
            }(*ch, n, std::move(call.responder)));
    } else if (call.name == "tricky") {
        auto ch = channel_arg(call, "progress");
        if (!ch) {
            call.responder.reject_text(ch.error());
            return true;
        }
        // The same text goes out as a lenient record and as a strictly written answer, so broken
        // text reaches the page as U+FFFD in the record but as a rejection in the answer.
        std::string text = args.value("text", "");
        (void)ch->send(json{{"text", text}});
        call.responder.resolve(json(text));
    } else if (call.name == "hold") {
        auto ch = channel_arg(call, "progress");
        if (!ch) {
            call.responder.reject_text(ch.error());
            return true;
        }
        // The channel is kept past this call, so "send_held" and the close exit hook can test it
        // after a reload or a close.
        std::lock_guard lock(held_lock);
        held = *ch;
        (void)held->send(json{{"held", true}});
        call.responder.resolve(json());
    } else if (call.name == "send_held") {
        std::lock_guard lock(held_lock);
        if (!held) call.responder.reject(json("nothing held"));
        else call.responder.resolve(json(held->send(json{{"late", true}}) ? "sent" : "closed"));
    } else if (call.name == "served") {
        json list = json::array();
        for (const auto& r : served_responses(*call.app))
            list.push_back({{"uri", r.uri}, {"status", r.status}, {"mime", r.mime}});
        call.responder.resolve(list);
    } else if (call.name == "leaving") {
        // The page is about to go to a page that is not ours; its script there
        // shows in the title what its call got back.
        call.responder.resolve(json());
        // Polls the title every 50 ms on the main loop until the foreign page's script writes
        // "answer:..."; G_SOURCE_CONTINUE keeps polling, and G_SOURCE_REMOVE ends it after one
        // verdict.
        g_timeout_add(50, [](gpointer data) -> gboolean {
            auto* app = static_cast<AppHandle*>(data);
            std::string title = page_title(*app);
            if (!title.starts_with("answer:")) return G_SOURCE_CONTINUE;
            // Passes only when the refusal has this exact text and from_foreign_page never ran.
            bool ok = title == "answer:IPC call refused: the page is not ours" && !foreign_call_handled;
            std::cout << (ok ? "ok   " : "FAIL ") << "a call from a page that is not ours is refused ("
                      << title << ")\n";
            // Set outright rather than counted, because this one check is the whole result of the
            // foreign scenario.
            failures = ok ? 0 : 1;
            app->close_window();
            return G_SOURCE_REMOVE;
        }, call.app.get());
    } else if (call.name == "from_foreign_page") {
        foreign_call_handled = true;
        call.responder.resolve(json("handled"));
    } else if (call.name == "click") {
        // Answered before the click, so that the page is free to handle it.
        int x = args.value("x", 0), y = args.value("y", 0);
        call.responder.resolve(json());
        click_page(*call.app, x, y);
    } else if (call.name == "set_clipboard_text") {
        // Text that another application copied.
        set_clipboard_text(args.value("text", ""));
        call.responder.resolve(json());
    } else if (call.name == "clipboard_text") {
        // Responder declares its own move assignment, so it has no copy constructor, and
        // std::function needs a copyable callable; a shared_ptr lets the later clipboard callback
        // own the responder.
        auto responder = std::make_shared<Responder>(std::move(call.responder));
        read_clipboard_text([responder](std::string text) { responder->resolve(json(text)); });
    } else if (call.name == "close_window") {
        call.responder.resolve(json());
        call.app->close_window();
    } else if (call.name == "report") {
        // Each result whose "ok" is false or missing counts as one failure.
        failures = 0;
        for (const auto& r : args.value("results", json::array())) {
            bool ok = r.value("ok", false);
            if (!ok) ++failures;
            std::cout << (ok ? "ok   " : "FAIL ") << r.value("name", "?") << " "
                      << (ok ? "" : r.value("detail", "")) << "\n";
        }
        // A report with no results counts as one failure, so a page that checks nothing does not
        // pass.
        if (args.value("results", json::array()).empty()) failures = 1;
        auto [w, h] = window_inner_size(*call.app);
        if (scenario == "bridge") {
            // 960 x 640 is the size given to the "main" window in main.
            bool sized = w == 960 && h == 640;
            std::cout << (sized ? "ok   " : "FAIL ") << "window inner size 960 x 640 (" << w << " x "
                      << h << ")\n";
            if (!sized) ++failures;
            std::filesystem::create_directories(artifacts);
            // A copy of call.app goes into the callback, so the handle outlives this call until
            // the screenshot is done.
            auto app = call.app;
            save_window_png(*app, artifacts / "shell-test-page.png",
                            [app](ossilan::Result<void, std::string> shot) {
                                if (!shot) {
                                    std::cout << "FAIL screenshot " << shot.error() << "\n";
                                    ++failures;
                                }
                                // The window closes only after the screenshot result is counted,
                                // so the exit hook sees a screenshot failure.
                                app->close_window();
                            });
            // Answered at once; the close comes from the screenshot callback.
            call.responder.resolve(json());
        } else {
            call.responder.resolve(json());
            call.app->close_window();
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Exit codes: 2 for bad usage, 101 when the app cannot be built, 3 on timeout, 1 when checks fail,
// and 0 when main returns after run.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: webapp_shell_host <scenario> <artifact-dir>\n";
        return 2;
    }
    scenario = argv[1];
    artifacts = argv[2];

    ApplicationConfig config;
    config.product_name = "Ossilan";
    config.identifier = "app.ossilan.shelltest";
    config.windows.push_back({"main", "/index.html", "Ossilan", 960, 640, 520, 480, true, false});
    config.security_policy =
        "default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";
    config.assets = shell_test_page();

    Builder builder;
    builder.invoke_handler(handle);
    // Needed by served_responses, which the "served" command reads.
    builder.record_responses();
    // Only in the foreign scenario, the injected script calls from_foreign_page once the page is
    // about:blank and writes the outcome into the title, where the "leaving" poller reads it.
    if (scenario == "foreign")
        builder.test_script(R"JS(if (location.href === 'about:blank') {
  window.__OSSILAN__.core.invoke('from_foreign_page', {}).then(
    (v) => { document.title = 'answer:' + v; }, (e) => { document.title = 'answer:' + e; });
})JS");
    auto app = builder.build(std::move(config));
    if (!app) {
        std::cerr << "could not start: " << app.error().text << "\n";
        return 101;
    }
    // A page that never reports must not hang the test run.
    g_timeout_add_seconds(90, [](gpointer) -> gboolean {
        // _exit skips stdio flushing and destructors, so the line is flushed before it.
        std::cout << "FAIL the page did not finish in time\n" << std::flush;
        _exit(3);
    }, nullptr);
    app->run([](AppHandle&, RunEvent event) {
        // The hook is called for each run event; only Exit leads to the final verdict.
        if (event != RunEvent::Exit) return;
        std::cout << "exit hook ran\n" << std::flush;
        if (scenario == "close") {
            std::lock_guard lock(held_lock);
            // Passes only if a channel was held and a send on it now fails.
            bool closed = held && !held->send(json{{"after", "close"}});
            std::cout << (closed ? "ok   " : "FAIL ")
                      << "a send after the window closed reports failure\n" << std::flush;
            if (!closed) _exit(1);
        } else {
            // failures still at -1 means no report or check ever arrived, which counts as a
            // failure.
            std::cout << (failures == 0 ? "all checks passed" : "checks failed") << "\n" << std::flush;
            if (failures != 0) _exit(1);
        }
    });
}
