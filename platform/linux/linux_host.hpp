// The GTK 3 + WebKitGTK 4.1 host behind host::App and host::Window. Internal
// to platform_linux (and its end-to-end tests); the shell sees only host.hpp.
//
// Threading: every member of LinuxApp and LinuxWindow runs on the main thread
// except LinuxApp::run_on_main, emit, exit, restart and the state registry,
// which post themselves there.
#pragma once

#include "glib_ptr.hpp"
#include "platform/host.hpp"
#include "platform/page_bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <bitset>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host::linux_host {

class LinuxWindow;

// Queues `task` for the main loop (GLib's default context) with a destroy
// notify, so a task whose source never runs is still freed. Any thread.
void post_to_main(std::function<void()> task, int priority = G_PRIORITY_DEFAULT);

class LinuxApp final : public App {
public:
    struct Options {
        std::shared_ptr<const AppConfig> context;
        std::vector<std::string> args;  // program path first
        WindowEventHandler window_events;
        CommandHandler commands;
    };

    // Sets up the web context (website data, the page scheme). Main thread,
    // after GTK is initialised.
    static Result<std::shared_ptr<LinuxApp>> create(Options options);
    ~LinuxApp() override;

    Status run_on_main(std::function<void()> task) override;
    bool on_main_thread() const override;
    Status emit(const std::string& event, const Json& payload) override;
    Status emit_text(const std::string& event, PayloadText payload) override;
    void exit(int code) override;
    void restart() override;
    Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
    std::shared_ptr<Window> get_window(const std::string& label) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<fs::path> resource_dir() const override;
    std::optional<fs::path> app_data_dir() const override;
    const std::vector<std::string>& args() const override { return options_.args; }
    const AppConfig& context() const override { return *options_.context; }

    // Runs the loop: the hook in its first turn, then gtk_main. Never returns;
    // the process ends through exit() or restart().
    [[noreturn]] void run_loop(RunEventHandler on_run_event, std::function<Status(App&)> hook);

    // ------------------------------------------------------------ for LinuxWindow
    WebKitWebContext* web_context() const { return web_context_.get(); }
    // A call from the top document of a window's page, through the grant check.
    CommandResult call_from_page(const Caller& caller, const std::string& command, const Json& args);
    // `keeper` keeps the text valid for as long as what it holds is needed
    // (an event's payload, handed on as the page's text).
    CommandResult call_text_from_page(const Caller& caller, const std::string& command,
                                      std::optional<std::string_view> args_json, std::shared_ptr<const void> keeper);
    void deliver_window_event(const std::string& label, WindowEvent& event);
    void forget_window(const std::string& label, const LinuxWindow* window);

private:
    explicit LinuxApp(Options options);

    PageBridge& bridge();

    Status set_up_web_context();
    void handle_download_started(WebKitDownload* download);
    // `code` none: the system asks the program to end (a signal), a plain quit.
    void handle_exit_request(std::optional<int> code);
    void deliver_run_event(RunEvent& event);
    [[noreturn]] void end_process(int code);
    [[noreturn]] void restart_now();

    Options options_;
    std::unique_ptr<PageBridge> bridge_;
    std::thread::id main_thread_;
    glib::Object<WebKitWebContext> web_context_;
    glib::SignalConnection download_started_;
    std::map<std::string, std::shared_ptr<LinuxWindow>> windows_;
    RunEventHandler on_run_event_;
    std::atomic<bool> loop_running_{false};
    std::atomic<bool> ending_{false};
};

class LinuxWindow final : public Window, public std::enable_shared_from_this<LinuxWindow> {
public:
    // Either a complete window (shown when its WindowSpec asks, loading its page)
    // or an error, with nothing left behind.
    static Result<std::shared_ptr<LinuxWindow>> create(const std::shared_ptr<LinuxApp>& app, const WindowSpec& spec);
    ~LinuxWindow() override;

    const std::string& label() const override { return spec_.label; }
    bool has_webview() const override { return !destroyed_ && view_; }

    Status show() override;
    Status hide() override;
    Status minimize() override;
    Status unminimize() override;
    Status maximize() override;
    Status set_focus() override;
    Status close() override;
    Status destroy() override;

    Result<bool> is_maximized() override;
    Result<bool> is_minimized() override;
    Result<bool> is_visible() override;
    Result<Position> outer_position() override;
    Result<Size> inner_size() override;
    Status set_inner_size(Size size) override;
    Status set_outer_position(Position position) override;

    Status eval(const std::string& script) override;
    // To the page API of the document the view shows now, by its number: a
    // document that has replaced it meanwhile hears nothing.
    Status send_event(const std::string& event, const PayloadText& payload) override;
    Result<std::string> url() override;
    Result<std::string> document_url() override;

    Status unmaximize() override;
    Status start_dragging() override;
    Result<bool> is_focused() override;
    Result<std::string> title() override;
    Result<double> scale_factor() override;
    Result<Position> inner_position() override;
    Result<Size> outer_size() override;

    // The GTK objects, for the host and its tests; null once destroyed.
    GtkWindow* gtk_window() const { return destroyed_ ? nullptr : window_.get(); }
    WebKitWebView* web_view() const { return destroyed_ ? nullptr : view_.get(); }
    bool destroyed() const { return destroyed_; }

    // A download that this window's web view started.
    void watch_download(WebKitDownload* download);

    // The messages of the page API's web-process extension (its source holds
    // their layout): a new top-frame document's number, and a call.
    static constexpr const char* kDocumentMessage = "vo-document";
    static constexpr const char* kCallMessage = "vo-call";
    static constexpr const char* kCallType = "(tsaybay)";
    static constexpr const char* kAnswerMessage = "vo-ok";
    static constexpr const char* kErrorMessage = "vo-error";
    // To the page: an event for the listeners of the document of that number,
    // by its name (t ay), then its payload's JSON text (ay).
    static constexpr const char* kEventMessage = "vo-event";
    static constexpr const char* kEventPayloadMessage = "vo-event-payload";
    // A trusted event of the user's reached a document of the page: (u) 0 for
    // a button's release or a touch's end, 1 for a key.
    static constexpr const char* kGestureMessage = "vo-gesture";
    struct PageAnswer {
        bool ok = false;
        std::string text;  // the answer as JSON text, or the error text with every byte
    };
    // One message from the extension: the answer to send back, or nothing
    // (an announcement, or a message that is not ours).
    std::optional<PageAnswer> answer_user_message(std::string_view name, GVariant* parameters);
    // The top frame's document as the extension last announced it (0: none yet).
    guint64 document() const { return document_; }

private:
    LinuxWindow(std::weak_ptr<LinuxApp> app, WindowSpec spec);

    Status build();
    Status usable() const;
    int scale() const;

    // Signal handlers, called through the trampolines with a live window.
    bool on_delete();
    void on_destroy();
    void on_state(GdkWindowState state) { state_ = state; }
    bool on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_create(WebKitNavigationAction* action);
    // The user's input as it reaches the view, and as it reaches the page.
    void on_input(const GdkEvent* event);
    void on_gesture_in_page(guint32 kind);
    // Whether a navigation or a new window comes from the user: WebKit says
    // it is a gesture and a press or key of the user's is still unspent.
    bool is_users_gesture(WebKitNavigationAction* action) const;
    // The judgement the main frame's current load carries from its navigation
    // action to `url` (its address, or a redirect's): the user's, and nothing
    // handed out for it yet.
    bool main_load_is_users(const std::string& url);
    void ask_new_window(WebKitNavigationAction* action);
    void on_load_changed(WebKitLoadEvent event);
    bool on_load_failed(const char* failing_uri, GError* error);
    bool on_user_message(WebKitUserMessage* message);
    bool on_decide_destination(WebKitDownload* download, const char* suggested_name);
    void on_download_ended(WebKitDownload* download, bool success);

    std::weak_ptr<LinuxApp> app_;
    WindowSpec spec_;
    glib::Object<GtkWindow> window_;
    glib::Object<WebKitWebView> view_;
    std::vector<glib::SignalConnection> connections_;
    GdkWindowState state_ = GdkWindowState{};
    bool committed_once_ = false;  // the first document is not a replacement
    bool response_decided_ = false;  // the main frame's current load has been judged
    // A gesture of the user's opens with a press of a button, a touch or a
    // key that was not down (X repeats a held key's press), and ends with the
    // next. It counts only once its release (a touch's end, the key itself)
    // has reached the page, after whatever its press set off there, and only
    // until a navigation or a new window spends it.
    enum class Awaited { nothing, release, key };
    Awaited awaited_ = Awaited::nothing;
    bool gesture_unspent_ = false;
    guint32 buttons_down_ = 0;     // buttons pressed in the view and not yet released
    int touches_ = 0;              // touches begun in the view and not yet ended
    std::bitset<256> keys_down_;   // X key codes held down
    std::pair<guint16, guint32> last_key_{0, 0};  // the last key press counted: its code and time
    // Web navigations as judged at their action (the address's digest, which
    // a page's address of any length fits in, and whether the user's), newest
    // last, until a load of the main frame takes one: WebKitGTK tells the main
    // frame's navigation from a frame's only once its load starts.
    struct Judged {
        std::string digest;
        bool by_user = false;
    };
    std::deque<Judged> judged_;
    // The main frame's load from its start to its commit or end.
    struct MainLoad {
        std::optional<Judged> started_by;  // the navigation it started with
        bool handed_out = false;           // a refused address of it went outside
    };
    std::optional<MainLoad> main_load_;
    std::string committed_uri_;    // the address of the document now in the view
    guint64 document_ = 0;         // the number of the top frame's document, as the extension announced it
    bool destroyed_ = false;
};

}  // namespace host::linux_host
