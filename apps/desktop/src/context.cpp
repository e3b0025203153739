/*
 * Builds the application configuration from constants and the embedded asset tables, and can run
 * such a build on a thread of its own with a set stack size. In application_context, the version
 * and start-page parses are the only steps that can fail, and their error text is returned
 * unchanged through OSSILAN_TRY. run_context_thread starts one joinable thread whose entry
 * function stores either the body's result or an exception message in a ThreadJob that lives on
 * the caller's stack. The join is what makes reading that storage afterwards valid, so the job is
 * read only after the join.
 */
#include "context.h"

#include <pthread.h>

#include <exception>
#include <memory>
#include <optional>

namespace ossilan::desktop {

Result<webapp::ApplicationConfig, std::string> application_context(webapp::AssetTable assets,
                                                                   webapp::AssetTable window_icons) {
    webapp::ApplicationConfig c;
    c.product_name = "Ossilan";
    c.version_text = "0.1.1";
    // The version is parsed from the same text kept in version_text, so the two always match; a
    // parse failure ends the build with the parser's text.
    c.version = OSSILAN_TRY(webapp::parse_semver(c.version_text));
    c.identifier = "app.ossilan.desktop";

    webapp::WindowConfig main;
    main.label = "main";
    main.start_path = OSSILAN_TRY(webapp::parse_start_page("index.html"));
    main.title = "Ossilan";
    main.width = 960;
    main.height = 640;
    main.min_width = 520;
    main.min_height = 480;
    main.resizable = true;
    main.centered = false;  // the system places the window
    c.windows.push_back(std::move(main));

    c.security_policy = std::string(security_policy);
    c.front_end_dir = "ui";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    c.capability = {"desktop",
                    "Ossilan desktop shell",
                    {"main"},
                    {"path:default", "event:default", "window:default",
                     "webview:default", "app:default", "image:default",
                     "resources:default", "menu:default", "tray:default"}};
    c.global_script_interface = true;
    c.assets = assets;
    c.window_icons = window_icons;
    return c;
}

Result<webapp::ApplicationConfig, std::string> context_thread(webapp::AssetTable assets,
                                                              webapp::AssetTable window_icons) {
    return application_context(assets, window_icons);
}

namespace {
struct ThreadJob {
    std::function<Result<webapp::ApplicationConfig, std::string>()> body;
    std::optional<Result<webapp::ApplicationConfig, std::string>> result;
};

// Every exception is caught here so that none leaves the thread's entry function; the caller sees
// it as an error text instead.
void* thread_main(void* data) {
    auto* job = static_cast<ThreadJob*>(data);
    try {
        job->result = job->body();
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}
}  // namespace

Result<webapp::ApplicationConfig, ContextError> run_context_thread(
    std::function<Result<webapp::ApplicationConfig, std::string>()> body) {
    ThreadJob job{std::move(body), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The guard destroys the attribute object on every return from this function, the thread-start
    // failure path included.
    std::unique_ptr<pthread_attr_t, void (*)(pthread_attr_t*)> attr_guard(
        &attr, [](pthread_attr_t* a) { pthread_attr_destroy(a); });
    int rc = pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    // The thread is created only when the stack size was accepted; a refused stack size is
    // reported the same way, with its own code.
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
    if (rc != 0) return std::unexpected(ContextError{ThreadStartFailed{OsError{"pthread_create", rc}}});
    // The context's name for tools that list threads.
    pthread_setname_np(thread, "ossilan-context");
    // The join blocks until the body has finished; `job` lives on this stack, so it must not be
    // read before this point.
    pthread_join(thread, nullptr);
    // "no result" covers a job whose result was never set; a failed result passes the body's own
    // text on as ContextFailed.
    if (!job.result || !*job.result)
        return std::unexpected(ContextError{
            ContextFailed{job.result ? job.result->error() : std::string("no result")}});
    return std::move(**job.result);
}

}  // namespace ossilan::desktop
