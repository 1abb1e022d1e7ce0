// The application handle on GTK: the door between threads, run events, the
// window registry, monitors and the web context with the local page scheme.
#include "linux_host.hpp"

#include "linux_platform.hpp"
#include "platform/os.hpp"
#include "platform/page_server.hpp"
#include "platform/single_instance.hpp"

#include "platform/url.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <system_error>

namespace host::linux_host {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) noexcept {
    glib::guarded_void("main-thread task", [data] { (*static_cast<Task*>(data))(); });
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) noexcept { delete static_cast<Task*>(data); }

void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
    glib::ErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The local page scheme: vo://localhost/<path> answers an embedded page.
void serve_scheme_request(LinuxApp& app, WebKitURISchemeRequest* request) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const auto parsed = parse_url(uri ? uri : "");
    if (!parsed) {
        // No host to serve ("vo:page", a host the standard refuses).
        fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "no pages on host ''");
        return;
    }
    // Only the exact local page origin serves pages: no other host, no port,
    // no user information.
    std::string authority;
    if (!parsed->username.empty() || !parsed->password.empty())
        authority = parsed->username + (parsed->password.empty() ? "" : ":" + parsed->password) + "@";
    authority += parsed->host;
    if (parsed->port) authority += ":" + std::to_string(*parsed->port);
    const std::string& path = parsed->path;
    if (authority != kPageHost) {
        fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "no pages on host '" + authority + "'");
        return;
    }
    const auto& pages = app.context().pages;
    auto page = serve_page(path, [&pages](std::string_view key) -> std::optional<std::string> {
        if (!pages) return std::nullopt;
        return pages(key);
    });
    if (!page) {
        fail_request(request, G_IO_ERROR_NOT_FOUND, "no page for " + path);
        return;
    }
    // The stream reads straight from the decompressed page, which it owns.
    auto* body = new std::string(std::move(page->bytes));
    glib::BytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                                    [](gpointer p) { delete static_cast<std::string*>(p); }, body));
    auto stream = glib::Object<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = glib::Object<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), "text/html; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The folder of the page API's web-process extension: beside the program when
// it is installed so, else where the build put it. WebKit loads every module
// of the folder it is given; the build's folder holds this one alone.
std::optional<fs::path> web_extension_folder() {
    std::error_code ec;
    // Without the executable's folder (no /proc) only the build's folder is looked at.
    std::vector<fs::path> folders;
    if (auto beside = os::executable_folder()) folders.push_back(*beside / "web-extension");
    folders.emplace_back(VO_WEB_EXTENSION_DIR);
    for (const fs::path& folder : folders)
        if (fs::is_regular_file(folder / VO_WEB_EXTENSION_FILE, ec)) return folder;
    return std::nullopt;
}

// The running program's file, for a restart. After a self-update replaced it,
// /proc/self/exe names the old, deleted inode: start the file now at that path.
std::string program_file() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return "/proc/self/exe";
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace

void post_to_main(std::function<void()> task, int priority) {
    g_idle_add_full(priority, run_task, new Task(std::move(task)), delete_task);
}

LinuxApp::LinuxApp(Options options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

LinuxApp::~LinuxApp() {
    download_started_.disconnect();
    windows_.clear();
}

Result<std::shared_ptr<LinuxApp>> LinuxApp::create(Options options) {
    if (!options.context) return std::unexpected(std::string("no application context"));
    std::shared_ptr<LinuxApp> app(new LinuxApp(std::move(options)));
    if (auto ok = app->set_up_web_context(); !ok) return std::unexpected(ok.error());
    return app;
}

Status LinuxApp::set_up_web_context() {
    // The web view's website data lives in the local data folder under the
    // identifier; without one the data is kept in memory only.
    glib::Object<WebKitWebsiteDataManager> data;
    if (auto local = os::local_data_folder(os::process_environment())) {
        const fs::path base = *local / context().identifier;
        const fs::path cache = base / "cache";
        data = glib::Object<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    } else {
        data = glib::Object<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    }
    if (!data) return std::unexpected(std::string("cannot create the website data manager"));
    web_context_ = glib::Object<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    if (!web_context_) return std::unexpected(std::string("cannot create the web context"));
    WebKitWebContext* context = web_context_.get();
    // Before any web process starts: the module that installs the page API
    // in top frames and carries their calls. Without it no page could call.
    const bool api = this->context().page_settings.global_api;
    if (auto folder = web_extension_folder()) {
        webkit_web_context_set_web_extensions_directory(context, folder->c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_boolean(api));
    } else if (api) {
        return std::unexpected("the page API module " + std::string(VO_WEB_EXTENSION_FILE) + " is missing from " +
                               (os::executable_folder().value_or(fs::path("?")) / "web-extension").string() +
                               " and " + VO_WEB_EXTENSION_DIR);
    }
#ifdef VO_TEST_TLS_CERT
    // Test builds only: the stand-in of the maker's origin serves a throwaway
    // certificate, trusted for the maker's host alone. A release build is
    // configured without this setting and has no way to weaken TLS.
    if (auto origin = parse_url(this->context().maker_origin)) {
        if (GTlsCertificate* cert = g_tls_certificate_new_from_file(VO_TEST_TLS_CERT, nullptr)) {
            webkit_web_context_allow_tls_certificate_for_host(context, cert, origin->host.c_str());
            g_object_unref(cert);
        }
    }
#endif

    const std::weak_ptr<LinuxApp> weak = std::static_pointer_cast<LinuxApp>(shared_from_this());
    webkit_web_context_register_uri_scheme(
        context, kPageScheme,
        [](WebKitURISchemeRequest* request, gpointer user_data) noexcept {
            glib::guarded_void("page request", [&] {
                auto app = static_cast<std::weak_ptr<LinuxApp>*>(user_data)->lock();
                if (!app) {
                    fail_request(request, G_IO_ERROR_CLOSED, "the application is gone");
                    return;
                }
                serve_scheme_request(*app, request);
            });
        },
        new std::weak_ptr<LinuxApp>(weak), [](gpointer p) { delete static_cast<std::weak_ptr<LinuxApp>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

    download_started_ = glib::SignalConnection(
        context, glib::connect_owned(context, "download-started",
                                     +[](WebKitWebContext*, WebKitDownload* download, gpointer user_data) noexcept {
                                         glib::guarded_void("download-started", [&] {
                                             auto app = static_cast<std::weak_ptr<LinuxApp>*>(user_data)->lock();
                                             if (app) app->handle_download_started(download);
                                         });
                                     },
                                     weak));
    return {};
}

void LinuxApp::handle_download_started(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (auto& [label, window] : windows_) {
        if (window->web_view() == view) {
            window->watch_download(download);
            return;
        }
    }
    // Not one of our windows' web views: nothing may decide where it goes.
    std::fprintf(stderr, "download from an unknown web view refused\n");
    webkit_download_cancel(download);
}

// ---------------------------------------------------------------- threads

Status LinuxApp::run_on_main(std::function<void()> task) {
    if (ending_) return std::unexpected(std::string("the event loop is ending"));
    post_to_main(std::move(task));
    return {};
}

bool LinuxApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

PageBridge& LinuxApp::bridge() {
    if (!bridge_) bridge_ = std::make_unique<PageBridge>(options_.context, options_.commands);
    return *bridge_;
}

CommandResult LinuxApp::call_from_page(const Caller& caller, const std::string& command, const Json& args) {
    return bridge().call(*this, caller, command, args);
}

CommandResult LinuxApp::call_text_from_page(const Caller& caller, const std::string& command,
                                            std::optional<std::string_view> args_json,
                                            std::shared_ptr<const void> keeper) {
    return bridge().call_text(*this, caller, command, args_json, std::move(keeper));
}

Status LinuxApp::emit(const std::string& event, const Json& payload) {
    // The payload is written once, on the thread that emits, and every
    // window's message carries that same text.
    return emit_text(event, event_payload_json(payload));
}

Status LinuxApp::emit_text(const std::string& event, PayloadText text) {
    // Each window's document is judged when the event goes out to it: only
    // one whose committed address may listen gets anything at all.
    auto deliver = [weak = std::weak_ptr<App>(shared_from_this()), event, text = std::move(text)] {
        auto app = std::static_pointer_cast<LinuxApp>(weak.lock());
        if (!app) return;
        for (auto& [label, window] : app->windows_) {
            if (window->has_webview() && app->bridge().may_listen(*window)) (void)window->send_event(event, text);
        }
    };
    if (on_main_thread()) {
        deliver();
        return {};
    }
    return run_on_main(std::move(deliver));
}

// ---------------------------------------------------------------- run events

void LinuxApp::exit(int code) {
    if (!loop_running_) end_process(code);  // no loop to take the request
    if (ending_) return;
    post_to_main([weak = std::weak_ptr<App>(shared_from_this()), code] {
        if (auto app = std::static_pointer_cast<LinuxApp>(weak.lock())) app->handle_exit_request(code);
    });
}

void LinuxApp::restart() {
    if (on_main_thread() || !loop_running_) restart_now();
    exit(kRestartExitCode);
}

void LinuxApp::deliver_run_event(RunEvent& event) {
    if (!on_run_event_) return;
    glib::guarded_void("run-event handler", [&] { on_run_event_(*this, event); });
}

void LinuxApp::handle_exit_request(std::optional<int> code) {
    if (ending_) return;
    RunEvent request;
    request.kind = RunEvent::Kind::exit_requested;
    request.code = code;
    deliver_run_event(request);
    // The restart code is never vetoed, and it restarts rather than ends.
    if (code == kRestartExitCode) restart_now();
    if (request.exit_prevented()) return;
    end_process(code.value_or(0));
}

void LinuxApp::end_process(int code) {
    if (loop_running_ && on_main_thread() && !ending_.exchange(true)) {
        RunEvent ending;
        ending.kind = RunEvent::Kind::exit;
        deliver_run_event(ending);
    }
    std::fflush(nullptr);
    std::_Exit(code);
}

void LinuxApp::restart_now() {
    ending_ = true;
    RunEvent ending;
    ending.kind = RunEvent::Kind::exit;
    deliver_run_event(ending);

    // The new instance must find no running one: let go of the guard first,
    // or it would hand its arguments over to this process and end.
    if (auto guard = try_state<SingleInstance>()) guard->release();

    const std::string program = program_file();
    std::vector<gchar*> argv;
    argv.push_back(const_cast<gchar*>(program.c_str()));
    for (std::size_t i = 1; i < options_.args.size(); ++i) argv.push_back(const_cast<gchar*>(options_.args[i].c_str()));
    argv.push_back(nullptr);
    // GLib closes every descriptor but the standard three in the child, so the
    // new instance inherits no lock or socket of this one.
    GError* raw = nullptr;
    const gboolean started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                           nullptr, &raw);
    glib::ErrorPtr error(raw);
    std::fflush(nullptr);
    if (!started) {
        std::fprintf(stderr, "cannot restart %s: %s\n", program.c_str(), glib::error_text(raw).c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::_Exit(0);
}

void LinuxApp::run_loop(RunEventHandler on_run_event, std::function<Status(App&)> hook) {
    on_run_event_ = std::move(on_run_event);
    loop_running_ = true;
    // The hook runs in the loop's first turn, ahead of anything queued during
    // the build, and before any window exists.
    post_to_main(
        [this, hook = std::move(hook)] {
            if (!hook) return;
            Status result = std::unexpected(std::string("the start-up hook threw"));
            glib::guarded_void("start-up hook", [&] { result = hook(*this); });
            if (!result) {
                std::fprintf(stderr, "error while running the start-up hook: %s\n", result.error().c_str());
                std::fflush(nullptr);
                std::_Exit(1);
            }
        },
        G_PRIORITY_HIGH);
    // The system's way to ask a program to end (a session ending, a service
    // manager, a terminal closing or Ctrl+C) becomes the host's exit request,
    // so the shell's close protocol runs and the engine is stopped, as on any
    // other exit. GLib takes the signal on the main loop, never in a handler.
    for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
        g_unix_signal_add(
            signal_number,
            [](gpointer self) -> gboolean {
                static_cast<LinuxApp*>(self)->handle_exit_request(std::nullopt);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    gtk_main();
    // Only a gtk_main_quit from outside the host ends up here: end as a plain exit.
    end_process(0);
}

// ---------------------------------------------------------------- windows

Result<std::shared_ptr<Window>> LinuxApp::create_window(const WindowSpec& spec) {
    if (!on_main_thread()) return std::unexpected(std::string("windows are created on the main thread"));
    if (windows_.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
    auto window = LinuxWindow::create(std::static_pointer_cast<LinuxApp>(shared_from_this()), spec);
    if (!window) return std::unexpected(window.error());
    windows_.emplace(spec.label, *window);
    return std::shared_ptr<Window>(*window);
}

std::shared_ptr<Window> LinuxApp::get_window(const std::string& label) {
    if (!on_main_thread()) return nullptr;
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->destroyed()) return nullptr;
    return it->second;
}

void LinuxApp::deliver_window_event(const std::string& label, WindowEvent& event) {
    if (!options_.window_events) return;
    glib::guarded_void("window-event handler", [&] { options_.window_events(*this, label, event); });
}

void LinuxApp::forget_window(const std::string& label, const LinuxWindow* window) {
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
}

Result<std::vector<Monitor>> LinuxApp::monitors() {
    if (!on_main_thread()) return std::unexpected(std::string("monitors are listed on the main thread"));
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    std::vector<Monitor> list;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
        const char* model = gdk_monitor_get_model(monitor);
        Monitor entry;
        entry.name = model && *model ? model : "monitor-" + std::to_string(i);
        entry.position = {area.x * scale, area.y * scale};
        entry.size = {static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                      static_cast<std::uint32_t>(std::max(area.height, 0) * scale)};
        entry.scale = scale;
        list.push_back(std::move(entry));
    }
    return list;
}

Result<fs::path> LinuxApp::resource_dir() const {
    auto folder = os::executable_folder();
    if (!folder) return std::unexpected(folder.error().text());
    return *folder;
}

std::optional<fs::path> LinuxApp::app_data_dir() const {
    auto roaming = os::roaming_data_folder(os::process_environment());
    if (!roaming) return std::nullopt;
    return *roaming / context().identifier;
}

}  // namespace host::linux_host
