// GTK 3 + WebKitGTK 4.1 backend of the application: window, custom-scheme asset
// serving, the injected script interface and the script message bridge.
#include <ossilan/webapp/app.h>
#include <ossilan/webapp/testing.h>

#include <ossilan/base/user_data_dir.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "bridge_script.h"
#include "gtk_util.h"

namespace ossilan::webapp {

using detail::GPtr;

namespace detail {

// Heap-boxes the callable and queues it as a one-shot idle source on the default main context.
// G_SOURCE_REMOVE makes it run once, and the destroy notify deletes the box after it runs or if
// the source is dropped unrun.
void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace detail

namespace {

// The link between commands and the one webview: records are delivered only to
// the document that created their channel.
class GtkPageLink final : public PageLink, public std::enable_shared_from_this<GtkPageLink> {
public:
    // A record is deliverable only while the view has not been destroyed and the caller's
    // generation is still current. Every commit or web process loss bumps the generation, so
    // channels of an earlier document fail this check.
    bool alive(std::uint64_t generation) const override {
        return !gone_.load() && generation == generation_.load();
    }

    // May be called from any thread. shared_from_this keeps the link alive until the posted step
    // runs, which requires the link to be owned by a shared_ptr, as AppCore does.
    void post(std::uint64_t generation, std::uint64_t id, std::string json) override {
        detail::post_to_main([self = shared_from_this(), generation, id, json = std::move(json)] {
            self->deliver(generation, id, json);
        });
    }

    // Main thread only.
    void attach(WebKitWebView* view) { view_ = view; }
    // Generations start at 1, and each committed load moves to the next one.
    void page_committed() { generation_.fetch_add(1); }
    void view_gone() {
        gone_.store(true);
        view_ = nullptr;
    }
    std::uint64_t generation() const { return generation_.load(); }

private:
    // Liveness is checked again on the main thread because the page may have committed or the view
    // may have gone between post and this run. The call passes id and payload as script arguments,
    // and its result is not awaited.
    void deliver(std::uint64_t generation, std::uint64_t id, const std::string& json) {
        if (!view_ || !alive(generation)) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "id", g_variant_new_double(static_cast<double>(id)));
        g_variant_dict_insert_value(&dict, "payload", g_variant_new_string(json.c_str()));
        GVariant* args = g_variant_dict_end(&dict);  // floating; consumed below
        webkit_web_view_call_async_javascript_function(
            view_, "return window.__OSSILAN_DELIVER__(id, payload);", -1, args, nullptr, nullptr,
            nullptr, nullptr, nullptr);
    }

    WebKitWebView* view_ = nullptr;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<bool> gone_{false};
};

}  // namespace

// The state behind App and AppHandle. Its address is the user data for the scheme handler and
// every signal below, so it must stay in place while GTK runs. App owns it through a unique_ptr.
struct AppCore {
    StateRegistry states;
    InvokeHandler handler;
    ApplicationConfig config;
    std::string test_script;
    std::shared_ptr<AppHandle> handle;
    std::shared_ptr<GtkPageLink> link = std::make_shared<GtkPageLink>();
    GPtr<WebKitWebContext> context;
    GPtr<WebKitUserContentManager> content;
    GtkWidget* window = nullptr;     // owned by GTK once shown
    WebKitWebView* view = nullptr;   // owned by the window
    std::function<void(AppHandle&, RunEvent)> on_event;
    bool record_responses = false;
    std::vector<ServedResponse> served;  // main thread only
};

// ---- AppHandle ----

std::filesystem::path AppHandle::app_data_dir() const {
    // Returns an empty path when there is no user data folder; otherwise it is that folder joined
    // with the application identifier.
    auto root = user_data_dir();
    return root ? *root / config_->identifier : std::filesystem::path();
}

// Asks GTK to close the window. If the window is destroyed, the destroy handler set in
// create_window clears the pointers and ends the main loop.
void AppHandle::close_window() {
    if (core_ && core_->window) gtk_window_close(GTK_WINDOW(core_->window));
}

// ---- serving the page ----

namespace {

std::string not_found_text(std::string_view path) {
    return "not found: " + std::string(path) + " is not a file of this application\n";
}

// Builds the reply from the bytes through a memory stream sized to them. The reason phrase is only
// "OK" for 200 and "Not Found" for anything else, which matches the two statuses serve sends. The
// config's Content-Security-Policy and nosniff go on every reply.
void respond(WebKitURISchemeRequest* request, const ApplicationConfig& config, int status,
             std::string_view content_type, GBytes* body) {
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    GPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response.get(), status,
                                          status == 200 ? "OK" : "Not Found");
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", config.security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

// A null or empty path is served as "/". A found asset that decompresses answers 200 with a type
// chosen from the path. A missing asset and a failed decompression both answer 404 with plain text
// naming the path.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    std::string path = raw && *raw ? raw : "/";
    if (const PageAsset* asset = find_asset(core->config.assets, path)) {
        if (auto bytes = decompress(*asset)) {
            BytesPtr body(g_bytes_new(bytes->data(), bytes->size()));
            respond(request, core->config, 200, content_type(path), body.get());
            return;
        }
    }
    std::string text = not_found_text(path);
    BytesPtr body(g_bytes_new(text.data(), text.size()));
    respond(request, core->config, 404, "text/plain; charset=utf-8", body.get());
}

// ---- the script message bridge ----

bool from_our_page(WebKitWebView* view) {
    // Matches the origin followed by "/", so a URI whose host merely begins with the origin's text
    // is not taken as ours. A view with no URI is refused.
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri) return false;
    std::string_view u(uri);
    std::string origin = std::string(page_origin) + "/";
    return u.starts_with(origin);
}

// The reply text is a two-element array: the ok flag and answer.json inserted as is, for example
// [false,"invalid IPC message"]. answer.json must therefore already be valid JSON.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* ctx, const Answer& answer) {
    std::string text = "[" + std::string(answer.ok ? "true" : "false") + "," + answer.json + "]";
    GPtr<JSCValue> value(jsc_value_new_string(ctx, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

// Every path returns TRUE because each one answers the reply, either at once or later through the
// responder. Checks run in order: origin, then string type, then message parsing; the first
// failure answers with a JSON string.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    JSCContext* ctx = jsc_value_get_context(value);
    auto refuse = [&](std::string_view text) {
        reply_now(reply, ctx, {false, nlohmann::json(std::string(text)).dump()});
        return TRUE;
    };
    // Only the page served from our own origin may call commands.
    if (!from_our_page(core->view)) return refuse("IPC call refused: the page is not ours");
    if (!jsc_value_is_string(value)) return refuse("invalid IPC message");
    detail::GString_ text(jsc_value_to_string(value));
    auto message = parse_call_message(text.get() ? text.get() : "");
    if (!message) return refuse(message.error());

    Invoke call;
    call.name = std::move(message->name);
    call.payload = std::move(message->payload);
    // The page reference holds the generation current at call time, so records sent after a reload
    // are dropped by alive().
    call.page = PageRef{core->link, core->link->generation()};
    call.app = core->handle;

    // Extra references keep the script context and reply valid after this handler returns, until
    // an answer arrives, possibly from another thread.
    auto shared_ctx = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(ctx)),
                                                  [](JSCContext* c) { g_object_unref(c); });
    auto shared_reply = std::shared_ptr<WebKitScriptMessageReply>(
        webkit_script_message_reply_ref(reply),
        [](WebKitScriptMessageReply* r) { webkit_script_message_reply_unref(r); });
    call.responder = Responder([shared_ctx, shared_reply](Answer answer) mutable {
        // Answers may come from any thread; WebKit is touched on the main loop
        // only. The references move into the posted step, so the last one is
        // always released there and never on the answering thread.
        detail::post_to_main([ctx = std::move(shared_ctx), reply = std::move(shared_reply),
                              answer = std::move(answer)] {
            reply_now(reply.get(), ctx.get(), answer);
        });
    });

    // A missing handler, or one that returns false, means nobody took the command, so it is
    // rejected with the command-not-found text.
    bool handled = core->handler ? core->handler(call) : false;
    if (!handled) call.responder.reject_text(command_not_found(call.name));
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Only the commit step counts: from then on the previous document's channels are stale.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<AppCore*>(data)->link->page_committed();
}

// Records the resource URI, and its status and MIME type when a response exists. Otherwise those
// fields keep their defaults. Runs on the main thread, as served requires.
void on_resource_finished(WebKitWebResource* resource, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    ServedResponse r;
    r.uri = webkit_web_resource_get_uri(resource);
    if (response) {
        r.status = webkit_uri_response_get_status_code(response);
        if (const char* mime = webkit_uri_response_get_mime_type(response)) r.mime = mime;
    }
    core->served.push_back(std::move(r));
}

// Connected only when responses are recorded. It hooks each started resource's finished signal
// with the same core pointer.
void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                         gpointer data) {
    g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), data);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    // The document is gone with its process; its channels are closed.
    static_cast<AppCore*>(data)->link->page_committed();
}

// Returns a new reference the caller owns, or null if decompression, writing or closing the loader
// fails. The extra ref is needed because the pixbuf belongs to the loader, which GPtr releases.
GdkPixbuf* pixbuf_from_png(const PageAsset& asset) {
    auto bytes = decompress(asset);
    if (!bytes) return nullptr;
    GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    if (!gdk_pixbuf_loader_write(loader.get(), bytes->data(), bytes->size(), nullptr)) return nullptr;
    if (!gdk_pixbuf_loader_close(loader.get(), nullptr)) return nullptr;
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return pix ? GDK_PIXBUF(g_object_ref(pix)) : nullptr;
}

// One local page that never browses: no developer tools, no GPU compositing
// (the web process then loads no GL stack and keeps no layer buffers), and
// none of the engines the page never uses (WebGL, media, WebRTC, Web Audio).
// Back and forward never happen, so no page is kept for them.
// The page only writes to the clipboard, from a click (whose user gesture
// allows the write); script access to the clipboard stays off, so nothing on
// the page can read what the user copied elsewhere. A read from a click asks
// for a permission, which no handler grants: WebKit then denies it.
void apply_page_settings(WebKitSettings* settings) {
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
}

// Only the first window description is used. Its absence is refused here as well as in build.
Result<void, std::string> create_window(AppCore& core) {
    if (core.config.windows.empty()) return std::unexpected("the configuration has no window");
    const WindowConfig& wc = core.config.windows.front();

    GPtr<WebKitSettings> settings(webkit_settings_new());
    apply_page_settings(settings.get());
    // Console output goes to stdout only when a test script is present.
    if (!core.test_script.empty())
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              core.context.get(), "user-content-manager",
                                              core.content.get(), "settings", settings.get(),
                                              nullptr));
    core.view = view;
    core.link->attach(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &core);
    if (core.record_responses) {
        // resource-load-started is deprecated in this WebKitGTK, hence the suppressed warnings
        // around it.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_started), &core);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    core.window = window;
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    // Only the minimum size is applied from the hints, as GDK_HINT_MIN_SIZE selects.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window),
                            wc.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);

    // Icons that fail to decode are skipped. Our references are dropped after the window has taken
    // the list.
    GList* icons = nullptr;
    for (const auto& icon : core.config.window_icons)
        if (GdkPixbuf* pix = pixbuf_from_png(icon)) icons = g_list_append(icons, pix);
    if (icons) {
        gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        g_list_free_full(icons, g_object_unref);
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Marks the link gone so pending records are dropped, and clears view and window so the test
    // helpers see a closed window. It then reports ExitRequested and quits gtk_main, which lets
    // run continue to its Exit event.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* core = static_cast<AppCore*>(data);
                         core->link->view_gone();
                         core->view = nullptr;
                         core->window = nullptr;
                         if (core->on_event) core->on_event(*core->handle, RunEvent::ExitRequested);
                         gtk_main_quit();
                     }),
                     &core);

    // The start page is loaded from the custom origin, and serve answers it.
    std::string uri = std::string(page_origin) + wc.start_path;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
}

}  // namespace

// ---- Builder / App ----

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::record_responses() {
    record_responses_ = true;
    return *this;
}

Builder& Builder::test_script(std::string source) {
    test_script_ = std::move(source);
    return *this;
}

// The window list is checked before GTK is initialised, and a failed gtk_init_check means no
// display could be opened. A test script also turns on response recording.
Result<App, BuildError> Builder::build(ApplicationConfig config) {
    if (config.windows.empty()) return std::unexpected(BuildError{"the configuration has no window"});
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(BuildError{"cannot open the display"});
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());

    auto core = std::make_unique<AppCore>();
    core->states = std::move(states_);
    core->handler = std::move(handler_);
    core->config = std::move(config);
    core->test_script = std::move(test_script_);
    core->record_responses = !core->test_script.empty() || record_responses_;
    core->handle = std::make_shared<AppHandle>(core->states, core->config, core.get());

    // Web storage and caches live in the application's own folders.
    // Without a data folder of the user's own, GLib's choice serves the web
    // storage; the models folder is then unusable anyway ("storage").
    const std::filesystem::path data_root = user_data_dir().value_or(g_get_user_data_dir());
    // Web storage lands in <data root>/<identifier>/webview.
    auto data_dir = (data_root / core->config.identifier / "webview").string();
    // XDG_CACHE_HOME is used only when it is an absolute path; otherwise the cache goes under
    // ~/.cache, as the XDG rules ask.
    const char* cache_env = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path cache_root =
        cache_env && cache_env[0] == '/' ? std::filesystem::path(cache_env)
                                         : std::filesystem::path(g_get_home_dir()) / ".cache";
    auto cache_dir = (cache_root / core->config.identifier / "webview").string();
    GPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr)));
    core->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    // One local page, no browsing: the smallest memory and page caches.
    webkit_web_context_set_cache_model(core->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(page_scheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context.get());
    // Registering the scheme as secure lets pages under it count as a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Lets the page fetch its own files (same origin) under the custom scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // serve receives the core pointer, and no destroy notify is given because the core outlives
    // the context here.
    webkit_web_context_register_uri_scheme(core->context.get(), scheme.c_str(), serve, core.get(),
                                           nullptr);

    core->content.reset(webkit_user_content_manager_new());
    // Without the global interface no bridge script or message handler exists, so on_message is
    // never reached. With it, the bridge runs at document start in the top frame only and its
    // calls arrive as "ossilan" messages with replies.
    if (core->config.global_script_interface) {
        WebKitUserScript* script = webkit_user_script_new(
            detail::bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(core->content.get(), script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            core->content.get(), "ossilan", nullptr);
        g_signal_connect(core->content.get(), "script-message-with-reply-received::ossilan",
                         G_CALLBACK(on_message), core.get());
    }
    // Added after the bridge script, so at document start the test script runs with the bridge
    // already in place.
    if (!core->test_script.empty()) {
        WebKitUserScript* script = webkit_user_script_new(
            core->test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(core->content.get(), script);
        webkit_user_script_unref(script);
    }
    return App(std::move(core));
}

App::App(std::unique_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App::~App() = default;
AppHandle& App::handle() { return *core_->handle; }

// The window is made in a posted step, so it is created once gtk_main is running. A failure prints
// and ends the process with status 101. on_event is called without a check, so run needs a
// callable. This never returns: after gtk_main it reports Exit, flushes, and ends through
// _exit(0), so no destructors run.
void App::run(std::function<void(AppHandle&, RunEvent)> on_event) {
    AppCore& core = *core_;
    core.on_event = std::move(on_event);
    detail::post_to_main([&core] {
        auto made = create_window(core);
        if (!made) {
            std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
            std::fflush(stderr);
            _exit(101);
        }
        core.on_event(*core.handle, RunEvent::Ready);
    });
    gtk_main();
    core.on_event(*core.handle, RunEvent::Exit);
    // The process ends here: blocking jobs still running are cut off, not awaited.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

// ---- test support ----

void save_window_png(AppHandle& handle, const std::filesystem::path& path,
                     std::function<void(Result<void, std::string>)> done) {
    // With no view, done is called at once. Otherwise it is called later from the snapshot
    // callback on the main loop.
    AppCore* core = handle.core();
    if (!core->view) {
        done(std::unexpected("the window is closed"));
        return;
    }
    // The page is drawn by WebKit's own compositor, which a grab of the X
    // window does not see; the view's snapshot is what the user sees in it.
    struct Pending {
        std::filesystem::path path;
        std::function<void(Result<void, std::string>)> done;
    };
    webkit_web_view_get_snapshot(
        core->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The callback takes ownership of the heap Pending, so it is freed on every exit path.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                std::string text = error ? error->message : "snapshot failed";
                g_clear_error(&error);
                pending->done(std::unexpected(text));
                return;
            }
            // The surface is destroyed before done runs, whatever the write status.
            auto status = cairo_surface_write_to_png(surface, pending->path.c_str());
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS)
                pending->done(std::unexpected(std::string(cairo_status_to_string(status))));
            else
                pending->done({});
        },
        new Pending{path, std::move(done)});
}

std::pair<int, int> window_inner_size(AppHandle& handle) {
    AppCore* core = handle.core();
    // Returns {0, 0} once the window is gone. Otherwise it is the size of the window's GdkWindow.
    if (!core->window) return {0, 0};
    GdkWindow* gdk = gtk_widget_get_window(core->window);
    return {gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
}

}  // namespace ossilan::webapp

namespace ossilan::webapp {
// Returns a copy of the recorded list.
std::vector<ServedResponse> served_responses(AppHandle& handle) { return handle.core()->served; }
}  // namespace ossilan::webapp

namespace ossilan::webapp {
std::string page_title(AppHandle& handle) {
    AppCore* core = handle.core();
    // Returns an empty string when there is no view or no title.
    const char* title = core && core->view ? webkit_web_view_get_title(core->view) : nullptr;
    return title ? title : "";
}
}  // namespace ossilan::webapp

namespace ossilan::webapp {
void resize_window(AppHandle& handle, int width, int height) {
    AppCore* core = handle.core();
    if (core && core->window) gtk_window_resize(GTK_WINDOW(core->window), width, height);
}
}  // namespace ossilan::webapp

namespace ossilan::webapp {
// Sends motion, press and release of button 1 at (x, y) relative to the view's GdkWindow. Root
// coordinates add that window's screen origin, and the release carries the button-1 state mask as
// a real release does.
void click_page(AppHandle& handle, int x, int y) {
    AppCore* core = handle.core();
    if (!core || !core->view) return;
    GtkWidget* widget = GTK_WIDGET(core->view);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    // Through GTK's own event path, as the X server's events would come.
    auto place = [&](auto& e) {
        // Each event holds its own reference on the window, which gdk_event_free releases.
        e.window = GDK_WINDOW(g_object_ref(window));  // freed with the event
        e.time = GDK_CURRENT_TIME;
        e.x = x;
        e.y = y;
        e.x_root = origin_x + x;
        e.y_root = origin_y + y;
    };
    auto send = [&](GdkEventType type) {
        GdkEvent* event = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            place(event->motion);
        } else {
            place(event->button);
            event->button.button = 1;
            if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
        }
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
    };
    send(GDK_MOTION_NOTIFY);
    send(GDK_BUTTON_PRESS);
    send(GDK_BUTTON_RELEASE);
}

void set_clipboard_text(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
}

// Asynchronous: the callback takes ownership of the heap copy of done and passes an empty string
// when the clipboard has no text.
void read_clipboard_text(std::function<void(std::string)> done) {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> done(
                static_cast<std::function<void(std::string)>*>(data));
            (*done)(text ? text : "");
        },
        new std::function<void(std::string)>(std::move(done)));
}
}  // namespace ossilan::webapp
