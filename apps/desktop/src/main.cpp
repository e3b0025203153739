// Process entry: start-up in a fixed order, the event loop, and the exit hook.
//
//   1. the application builder        4. the command dispatcher
//   2. managed state `Transfer`       5. the configuration, on its own thread
//   3. managed state `Session`        6. build   7. event loop (main thread)
//
// Every start-up failure ends the process with exit code 101 and a text on
// standard error; closing the window ends it with 0 after the exit hook.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <ossilan/webapp/app.h>

#include "context.h"
#include "dispatch.h"
#include "embedded.h"
#include "wiring.h"

#ifdef OSSILAN_TEST_HOOK
#include "test_hook.h"
#endif

namespace desktop = ossilan::desktop;
namespace webapp = ossilan::webapp;

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    _exit(101);
}

// Acts on the final exit event only.
void on_run_event(webapp::AppHandle& app, webapp::RunEvent event) {
    switch (event) {
        case webapp::RunEvent::Exit: desktop::shutdown(app); break;
        case webapp::RunEvent::Ready:
        case webapp::RunEvent::ExitRequested: break;
    }
#ifdef OSSILAN_TEST_HOOK
    desktop::test_hook::after_run_event(app, event);
#endif
}

}  // namespace

int main() {
#ifdef OSSILAN_TEST_HOOK
    const desktop::CommandDeps deps = desktop::test_hook::deps(desktop::product_deps());
#else
    const desktop::CommandDeps deps = desktop::product_deps();
#endif
    webapp::Builder builder;                                  // 1
    desktop::register_states(builder, deps);                  // 2, 3
    auto commands = std::make_shared<desktop::Commands>();    // 4
    desktop::register_commands(*commands, deps);
    webapp::InvokeHandler handler = [commands](webapp::Invoke& call) {
        return desktop::dispatch_command(*commands, call);
    };
#ifdef OSSILAN_TEST_HOOK
    desktop::test_hook::install(builder, handler);
#else
    builder.invoke_handler(handler);
#endif

    auto assets = desktop::page_assets();                     // 5
    auto icons = desktop::window_icons();
    auto config = desktop::run_context_thread([assets, icons] {
#ifdef OSSILAN_TEST_HOOK
        desktop::test_hook::before_context();
#endif
        return desktop::context_thread(assets, icons);
    });
    if (!config) {
        std::visit(
            [](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, desktop::ThreadStartFailed>) {
                    fail("unable to create thread with 8MiB stack: " + e.error.text());
                } else {
                    std::fprintf(stderr, "configuration thread failed: %s\n", e.report.c_str());
                    fail("error: the generated application context failed during its creation");
                }
            },
            config.error());
    }

    auto app = builder.build(std::move(*config));             // 6
    if (!app) fail("could not start Ossilan: " + app.error().text);
    app->run(on_run_event);                                   // 7
}
