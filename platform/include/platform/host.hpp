// The desktop application host: event loop on the main thread, web-view
// windows, run and window events with veto, the state registry, the page
// bridge and the plug-in facilities.
//
// Threading rule: windows, the tray and pages belong to the main thread. Only
// App::run_on_main, App::run_on_main_and_wait, App::call_on_main, App::emit,
// App::exit, App::restart and the state registry may be called from other
// threads; everything else is main-thread only, and a background thread reaches
// a window by posting a task that looks it up again.
#pragma once

#include "platform/page_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace host {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

// Outside JSON text parsed whole, or a discarded value. A NUL byte is refused
// first: the parser takes it for the end of the input and would accept
// "{...}\0anything" as "{...}", while raw NUL is never valid JSON.
template <class J = Json>
J parse_json(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return J(J::value_t::discarded);
    return J::parse(text.begin(), text.end(), nullptr, false);
}

// An event's payload as the JSON text that goes to the pages, one text for
// every window it goes to: `json` stays valid while `keeper` lives (the text
// the host wrote, or the bytes of the page's call it came in).
struct PayloadText {
    std::string_view json;
    std::shared_ptr<const void> keeper;
};

// The exit code with which a restart asked for off the main thread reaches the
// loop as an exit request; it is never vetoed.
inline constexpr int kRestartExitCode = 2147483647;

// ---------------------------------------------------------------- geometry

struct Position {  // physical pixels
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Position&) const = default;
};

struct Size {  // physical pixels
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

struct Monitor {
    std::string name;
    Position position;
    Size size;
    double scale = 1.0;
};

// ---------------------------------------------------------------- web-view handlers

struct DownloadEvent {
    enum class Kind { requested, finished };
    Kind kind = Kind::requested;
    std::string url;
    // requested: the web view's proposal, which the handler may replace.
    fs::path destination;
    // finished: the final path when the web view reports one, and the outcome.
    std::optional<fs::path> path;
    bool success = false;
};

// A navigation the window's web view asks about, or the address of a new
// window a page asked for.
struct Navigation {
    std::string url;
    // Whether a refused address may go on to the system's handler: the
    // navigation that asked for it (for an address decided at the main
    // frame's response, the one its load started with, redirects followed)
    // came from a gesture of the user's that nothing else has spent, and
    // nothing of it has gone outside yet. False when the host cannot tie the
    // navigation to the main frame's own document or to such a gesture (a
    // frame's navigation, a script's without a click): such an address is
    // refused and opened nowhere.
    bool may_open_outside = true;
};

// true lets the navigation happen.
using NavigationHandler = std::function<bool(const Navigation& navigation)>;
// A page asked for a new window; the host always refuses it after the call.
// Its address may go to the system's handler only when the request comes from
// a gesture of the user's, once per press or key: a frame's script may ask too.
using NewWindowHandler = std::function<void(const Navigation& request)>;
// requested: true lets the download go ahead; finished: the answer is unused.
using DownloadHandler = std::function<bool(DownloadEvent& event)>;

struct WindowSpec {
    std::string label;
    std::string page;  // an embedded page on the local page origin, e.g. "khoi-dong.html"
    std::string title;
    double width = 800;  // inner size, logical pixels
    double height = 600;
    std::optional<std::pair<double, double>> min_size;  // logical pixels
    bool resizable = true;
    // Title-bar buttons. Without them the window is a dialog: on X11 the
    // window manager is asked to offer only what remains (moving and closing,
    // and resizing when the window is resizable).
    bool minimizable = true;
    bool maximizable = true;
    bool center = false;
    bool visible = true;
    // Scripts run at document start in every document of the window, after the
    // host's own page API.
    std::vector<std::string> start_scripts;
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    DownloadHandler on_download;
};

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    virtual bool has_webview() const = 0;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status minimize() = 0;
    virtual Status unminimize() = 0;
    virtual Status maximize() = 0;
    virtual Status set_focus() = 0;
    virtual Status close() = 0;    // raises a close request, which may be vetoed
    virtual Status destroy() = 0;  // closes without a close request

    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<Position> outer_position() = 0;
    virtual Result<Size> inner_size() = 0;
    virtual Status set_inner_size(Size size) = 0;
    virtual Status set_outer_position(Position position) = 0;

    // Runs a script in the window's current document, result ignored.
    virtual Status eval(const std::string& script) = 0;
    // Hands an event to the listeners that the window's current document
    // registered through the page API, as data: the event's name and its
    // payload's JSON text, which the windows an event goes to share. The
    // default runs event_dispatch_script (page_bridge.hpp) in the document; a
    // host with a channel to its pages sends them the text itself instead.
    virtual Status send_event(const std::string& event, const PayloadText& payload);
    virtual Result<std::string> url() = 0;
    // The address of the document the window shows now, once committed; a
    // load still under way has not replaced it yet.
    virtual Result<std::string> document_url() { return url(); }

    // Queries and operations the page bridge offers pages. A host that lacks
    // one answers an error.
    virtual Status unmaximize() { return std::unexpected(std::string("unmaximize: not supported by this host")); }
    virtual Status start_dragging() { return std::unexpected(std::string("start_dragging: not supported by this host")); }
    virtual Result<bool> is_focused() { return std::unexpected(std::string("is_focused: not supported by this host")); }
    virtual Result<std::string> title() { return std::unexpected(std::string("title: not supported by this host")); }
    virtual Result<double> scale_factor() { return 1.0; }
    virtual Result<Position> inner_position() { return outer_position(); }
    virtual Result<Size> outer_size() { return inner_size(); }
};

// ---------------------------------------------------------------- events

struct WindowEvent {
    // document_replaced: the window's web view committed a new top-level
    // document (a navigation or a reload), so whatever the old page held on to
    // in the shell is no longer anyone's.
    enum class Kind { close_requested, destroyed, document_replaced, other };
    Kind kind = Kind::other;

    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

struct RunEvent {
    enum class Kind { exit_requested, exit };
    Kind kind = Kind::exit_requested;
    std::optional<int> code;  // exit_requested: the requested code, none for a plain quit

    // Ignored for the restart code, which always passes.
    void prevent_exit() { exit_prevented_ = true; }
    bool exit_prevented() const { return exit_prevented_; }

private:
    bool exit_prevented_ = false;
};

class App;

using WindowEventHandler =
    std::function<void(App& app, const std::string& label, WindowEvent& event)>;
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;

// ---------------------------------------------------------------- page commands

struct Invocation {
    std::string command;
    Json args;  // always an object
    std::string window_label;
};

// A command answers once: a JSON value, or an error text for the page.
using CommandResult = std::expected<Json, std::string>;
using CommandHandler = std::function<CommandResult(App& app, const Invocation& call)>;

// The host's texts for a call it does not carry out, all made here. Each names
// the command as the page sent it, and the argument at fault where there is one.

// A command the shell's handler does not know.
std::string command_not_handled(std::string_view command);
// A call the grant check refused: the command is none, or none this page may call.
std::string command_refused(std::string_view command);
// A required argument the call lacks.
std::string argument_missing(std::string_view command, std::string_view key);
// An argument the command cannot take; `reason` says why (for a value of
// another type, json_type_mismatch's words).
std::string argument_refused(std::string_view command, std::string_view key, std::string_view reason);
// Arguments the host could not take at all (not JSON, out of bounds).
std::string arguments_refused(std::string_view command, std::string_view reason);
// The state a command takes as `parameter` is not registered with the host.
std::string state_missing(std::string_view command, std::string_view parameter);
// The JSON reader's own description of a value that is not of the type
// expected (string, boolean, array, object, number), as it reports the
// mismatch when asked for a value of that type.
std::string json_type_mismatch(const Json& value, Json::value_t expected);

// ---------------------------------------------------------------- the application's configuration

// The web-view options for every page of every window.
struct PageSettings {
    bool global_api = true;          // the host's page API object in every page
    std::optional<std::string> csp;  // none: no content-security policy
    bool freeze_prototype = false;
    bool asset_protocol = false;     // pages cannot load local files through the host
    bool isolation_pattern = false;  // the plain pattern: pages talk to the host directly
};

struct Icon {  // RGBA, top-down
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The page that makes a call, as the transport saw it.
struct Caller {
    std::string window_label;
    std::string webview_label;
    std::string url;  // the calling document's committed address
};

// The grant check the bridge runs before any command: true grants the call.
// `local_page`: the caller is on the host's exact local page origin.
using GrantCheck = std::function<bool(std::string_view command, const Caller& caller, bool local_page)>;

// What the host is built on: the application's identity, its pages and who may
// call what. Built once before the host and read-only afterwards.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // The web application's origin and domain.
    std::string maker_origin;
    std::string maker_domain;
    PageSettings page_settings;
    // The host's page API bundle, then the page bindings of the facilities.
    std::vector<std::string> global_page_scripts;
    std::optional<Icon> default_window_icon;
    // The embedded page for an exact table key, decompressed; called from any
    // host thread. None serves no page.
    PageLookup pages;
    GrantCheck grant_check;  // none refuses every call
};

// ---------------------------------------------------------------- facilities

// A plug-in facility; the host initialises them in registration order after its
// own facilities. Later issues give each kind its operations.
class Facility {
public:
    virtual ~Facility() = default;
    virtual std::string_view name() const = 0;
    virtual Status init(App& app) = 0;
};

// Called on the running instance's main thread with the second launch's
// argument list (program path first) and working folder.
using SecondLaunchHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// The folder the shell keeps its data in, as it resolves it (made when
// missing): the single-instance guard keeps its lock there, since two
// instances on one data folder are what it prevents.
using DataFolderResolver = std::function<fs::path(const App& app)>;

// ---------------------------------------------------------------- the application handle

class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App() = default;

    // A handle that keeps the host reachable from a background thread.
    std::shared_ptr<App> handle() { return shared_from_this(); }

    // Any thread. Queues `task` for the main thread; an error when the loop is gone.
    // A task the loop will never run is destroyed unrun (the host drops it).
    virtual Status run_on_main(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Any thread but the main one. Runs `task` on the main thread and waits
    // until it has run. An error, never a hang, when called on the main thread
    // (it would wait for itself), when the loop cannot take the task, or when
    // the task is dropped without having run to its end (the loop ended first,
    // or the task threw).
    virtual Status run_on_main_and_wait(std::function<void()> task);

    // The same, with the task's answer.
    template <class F, class R = std::invoke_result_t<F&>>
    Result<R> call_on_main(F task) {
        std::optional<R> answer;
        // The references stay valid: this frame waits until the task has run or
        // has been destroyed unrun.
        auto ran = run_on_main_and_wait([&answer, &task] { answer.emplace(task()); });
        if (!ran) return std::unexpected(ran.error());
        if (!answer) return std::unexpected(std::string("the main thread gave no answer"));
        return std::move(*answer);
    }

    // Any thread. Emits an event to every page of every window that may hear
    // it (the page bridge's listen grant, judged on the main thread as the
    // event goes out).
    virtual Status emit(const std::string& event, const Json& payload) = 0;
    // The same for a payload that is JSON text already (a page's own, as its
    // call carried it), handed on as it is.
    virtual Status emit_text(const std::string& event, PayloadText payload) = 0;

    // Any thread. Raises an exit request with `code` in the loop; when the loop
    // cannot take it the process ends with `code` at once.
    virtual void exit(int code) = 0;

    // On the main thread: runs the exit clean-up, starts the program anew with
    // this run's arguments and ends the process with code 0. From another
    // thread: an exit request with kRestartExitCode.
    virtual void restart() = 0;

    // Main thread only.
    virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
    virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
    virtual Result<std::vector<Monitor>> monitors() = 0;

    // The application's resource folder (where "may-chay/src/index.js" lives),
    // or the reason it cannot be found.
    virtual Result<fs::path> resource_dir() const = 0;
    // The per-user application data folder for the application identifier.
    virtual std::optional<fs::path> app_data_dir() const = 0;
    // The process's launch arguments, program path first.
    virtual const std::vector<std::string>& args() const = 0;
    virtual const AppConfig& context() const = 0;

    // ------------------------------------------------------------ state registry
    // Any thread.
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // Fatal when nothing of that type is registered: the process ends with a
    // message naming the type.
    template <class T>
    T& state() const {
        auto value = try_state<T>();
        if (!value) missing_state(typeid(T).name());
        return *value;
    }

    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }

    void manage_erased(std::type_index type, std::shared_ptr<void> value) {
        std::lock_guard lock(state_mutex_);
        states_.emplace(type, std::move(value));
    }

private:
    [[noreturn]] static void missing_state(const char* type_name);

    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// ---------------------------------------------------------------- building the host

// Everything the shell hands the host before it is built.
struct HostSetup {
    std::shared_ptr<const AppConfig> context;
    std::vector<std::unique_ptr<Facility>> facilities;  // in registration order
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    // Run once on the main thread in the loop's first turn; an error is fatal.
    std::function<Status(App& app)> setup_hook;
    CommandHandler command_handler;
    WindowEventHandler window_event_handler;

    template <class T>
    void manage(std::shared_ptr<T> value) {
        states.emplace_back(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }
};

class Runtime {
public:
    virtual ~Runtime() = default;
    virtual App& app() = 0;
    // Runs the loop on the main thread. The real host never returns: the
    // process ends inside the loop. The test host returns the exit code.
    virtual int run(RunEventHandler on_run_event) = 0;
};

// One platform: builds the host and makes its plug-in facilities.
class Platform {
public:
    virtual ~Platform() = default;

    // Without a resolver, the guard takes the host's data folder (app_data_dir).
    virtual std::unique_ptr<Facility> single_instance(SecondLaunchHandler on_second_launch,
                                                      DataFolderResolver data_folder) = 0;
    virtual std::unique_ptr<Facility> opener() = 0;
    virtual std::unique_ptr<Facility> updater(const Json& settings) = 0;
    virtual std::unique_ptr<Facility> deep_links(const Json& settings) = 0;
    virtual std::unique_ptr<Facility> autostart(std::vector<std::string> launch_args) = 0;
    virtual std::unique_ptr<Facility> notifications() = 0;

    // Creates the event loop on this (the main) thread, sets up the host's own
    // facilities and initialises the plug-ins in order. A second launch ends
    // the process here with code 0.
    virtual Result<std::unique_ptr<Runtime>> build(HostSetup setup) = 0;
};

// The platform the program is linked with (on Linux the GTK + WebKitGTK host).
// `argc`/`argv` are the process's; the platform keeps them as the launch arguments.
std::unique_ptr<Platform> make_platform(int argc, char** argv);

// A facility that only has a name and a place in the order: the kinds whose
// operations are not wired on a platform yet.
class NamedFacility final : public Facility {
public:
    explicit NamedFacility(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    Status init(App&) override { return {}; }

private:
    std::string name_;
};

}  // namespace host
