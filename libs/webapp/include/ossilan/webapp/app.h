// The desktop web-view application: a builder collects managed states and the
// command handler, `build` turns it and an `ApplicationConfig` into an `App`,
// and `App::run` runs the event loop on the calling (main) thread.
//
//     auto builder = Builder();
//     builder.manage(std::make_shared<Transfer>());
//     builder.invoke_handler(dispatch_command);
//     auto app = builder.build(std::move(config));      // BuildError
//     app->run([](AppHandle& h, RunEvent e) { ... });   // never returns
//
// When the loop becomes ready the window of the configuration is created and
// its page loaded from the embedded assets under the custom scheme. Closing the
// last window ends the loop; the Exit event follows, then the process ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <ossilan/base/result.h>
#include <ossilan/webapp/config.h>
#include <ossilan/webapp/ipc.h>
#include <ossilan/webapp/state.h>

namespace ossilan::webapp {

enum class RunEvent {
    Ready,          // the loop runs and the window exists
    ExitRequested,  // the last window has closed; not preventable here
    Exit,           // final: the loop has ended
};

struct BuildError {
    std::string text;
};

struct AppCore;  // backend state

// The running application as commands and run events see it: its managed
// states, its configuration and (in the real shell) its window.
class AppHandle {
public:
    // `core` is absent where no window exists (dispatcher tests).
    AppHandle(const StateRegistry& states, const ApplicationConfig& config, AppCore* core = nullptr)
        : states_(&states), config_(&config), core_(core) {}
    const StateRegistry& states() const { return *states_; }
    const ApplicationConfig& config() const { return *config_; }
    template <typename T>
    T* state() const { return states_->template get<T>(); }

    // The per-user application-data folder: the user's data folder
    // (`ossilan::user_data_dir`) joined with the identifier; empty when the
    // user has no data folder.
    std::filesystem::path app_data_dir() const;

    // Asks the window to close, as its close button does. Main thread only.
    void close_window();

    AppCore* core() const { return core_; }  // for the backend and test support

private:
    const StateRegistry* states_;
    const ApplicationConfig* config_;
    AppCore* core_;
};

class App;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    // Registers a managed state; false when its type is already managed.
    template <typename T>
    bool manage(std::shared_ptr<T> value) { return states_.manage(std::move(value)); }

    // Replaces the command handler (the default handles no command).
    Builder& invoke_handler(InvokeHandler handler);

    // An extra script injected at document start after the script interface,
    // in the page's world. Used by test hosts only; the product never adds one.
    Builder& test_script(std::string source);

    // Keeps a record of every response the page received (test hosts only;
    // implied by test_script). See served_responses in testing.h.
    Builder& record_responses();

    // Opens the display and prepares the web context. Fails when no display
    // can be opened or the configuration names no window.
    [[nodiscard]] Result<App, BuildError> build(ApplicationConfig config);

private:
    StateRegistry states_;
    InvokeHandler handler_;
    std::string test_script_;
    bool record_responses_ = false;
};

class App {
public:
    App(App&&) noexcept;
    ~App();
    AppHandle& handle();

    // Runs the event loop on this thread with `on_event`, then ends the
    // process with the loop's exit code (0 after the last window closed).
    // A window that cannot be created when the loop is ready ends the process
    // with 101 and "Failed to setup app: <error>" on standard error.
    [[noreturn]] void run(std::function<void(AppHandle&, RunEvent)> on_event);

private:
    friend class Builder;
    explicit App(std::unique_ptr<AppCore> core);
    std::unique_ptr<AppCore> core_;
};

}  // namespace ossilan::webapp
