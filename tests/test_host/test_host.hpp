// An in-process host for tests: a main loop the test drives, every window
// operation recorded in order, scriptable monitors and failures, injectable
// window and run events, and a record of emitted events.
//
// Like the real host it holds the threading rule: a window look-up, creation
// or operation, the monitor list or a tray change made off the loop's thread
// fails the test; emit, run_on_main, run_on_main_and_wait, exit, restart, the
// state registry and Tray::find may be called from any thread.
#pragma once

#include "ngu_canh/cau_hinh_host.hpp"
#include "ngu_canh/ngu_canh.hpp"
#include "platform/host.hpp"
#include "platform/page_bridge.hpp"
#include "platform/os.hpp"
#include "test_host/test_facilities.hpp"
#include "test_host/test_opener.hpp"
#include "test_host/test_updater.hpp"

#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

using host::Json;

struct EmittedEvent {
    std::string name;
    Json payload;
    // A payload handed on as JSON text (emit_text): that text, as it came.
    std::optional<std::string> text = std::nullopt;
};

class TestApp;

// A window of the test host. Every operation is appended to the app's journal as
// "<label>.<operation>[(args)]"; a failure can be scripted per operation name.
class TestWindow final : public host::Window {
public:
    TestWindow(TestApp& app, host::WindowSpec spec);

    const std::string& label() const override { return spec_.label; }
    bool has_webview() const override { return has_webview_; }

    host::Status show() override;
    host::Status hide() override;
    host::Status minimize() override;
    host::Status unminimize() override;
    host::Status maximize() override;
    host::Status set_focus() override;
    host::Status close() override;
    host::Status destroy() override;

    host::Result<bool> is_maximized() override;
    host::Result<bool> is_minimized() override;
    host::Result<bool> is_visible() override;
    host::Result<host::Position> outer_position() override;
    host::Result<host::Size> inner_size() override;
    host::Status set_inner_size(host::Size size) override;
    host::Status set_outer_position(host::Position position) override;
    host::Status eval(const std::string& script) override;
    host::Result<std::string> url() override;
    host::Status unmaximize() override;
    host::Status start_dragging() override;
    host::Result<bool> is_focused() override;
    host::Result<std::string> title() override;

    // Test controls.
    const host::WindowSpec& spec() const { return spec_; }
    void set_has_webview(bool value) { has_webview_ = value; }
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    host::Position position{0, 0};
    host::Size size{1280, 820};
    std::string current_url;
    std::vector<std::string> evaluated;

private:
    host::Status record(const std::string& operation);

    TestApp& app_;
    host::WindowSpec spec_;
    bool has_webview_ = true;
};

class TestApp final : public host::App {
public:
    explicit TestApp(std::shared_ptr<const host::AppConfig> context);
    ~TestApp() override;

    // host::App
    host::Status run_on_main(std::function<void()> task) override;
    bool on_main_thread() const override;
    host::Status emit(const std::string& event, const Json& payload) override;
    // Recorded as its text and its value, parsed back from it.
    host::Status emit_text(const std::string& event, host::PayloadText payload) override;
    void exit(int code) override;
    void restart() override;
    host::Result<std::shared_ptr<host::Window>> create_window(const host::WindowSpec& spec) override;
    std::shared_ptr<host::Window> get_window(const std::string& label) override;
    host::Result<std::vector<host::Monitor>> monitors() override;
    host::Result<std::filesystem::path> resource_dir() const override { return resource_dir_; }
    std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }
    const std::vector<std::string>& args() const override { return args_; }
    const host::AppConfig& context() const override { return *context_; }

    // ------------------------------------------------------------ test controls
    // Loop: the thread that calls run()/pump() is the main thread.
    void set_main_thread_here();
    // Runs every queued task (and those they queue) on the calling thread.
    void pump();
    // Pumps until `done` is true or `timeout` of real time passed; returns `done()`.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Window events, delivered like the host does (to the registered handler).
    // Returns whether the close was prevented.
    bool request_close(const std::string& label);
    void destroy_window(const std::string& label);
    // The window's web view committed a new top-level document.
    void replace_document(const std::string& label);

    // The last window created under `label`, kept after it is destroyed.
    std::shared_ptr<TestWindow> last_window(const std::string& label) const;

    // The host's tray, registered in the state registry as host::Tray.
    TestTray& tray() { return *tray_; }
    // Run events: an exit request with `code`; returns whether it was prevented.
    bool request_exit(std::optional<int> code);

    // Recorded activity.
    std::vector<std::string> journal() const;
    void clear_journal();
    std::vector<EmittedEvent> emitted() const;
    std::vector<int> exit_calls() const;
    int restart_calls() const;
    // The code with which the loop ended, once it has.
    std::optional<int> exit_code() const;

    // Scripting.
    void set_monitors(std::optional<std::vector<host::Monitor>> monitors);  // none: the query fails
    void fail_operation(const std::string& operation);  // e.g. "main.set_inner_size", "create_window"
    void set_args(std::vector<std::string> args) { args_ = std::move(args); }
    void set_data_dir(std::optional<std::filesystem::path> dir) { data_dir_ = std::move(dir); }
    // A folder, or the error text the host gives when it has none.
    void set_resource_dir(host::Result<std::filesystem::path> dir) { resource_dir_ = std::move(dir); }
    void set_handlers(host::WindowEventHandler window_events, host::RunEventHandler run_events,
                      host::CommandHandler commands);
    // Called on the posting thread for every task posted to the loop, before it
    // is queued; a text it answers is journaled at that place in the queue.
    // Shows what a background thread did between two of its posts (a file it
    // wrote, say) in the journal's order.
    void set_post_observer(std::function<std::optional<std::string>()> observer);

    // Calls the command handler directly, on the main thread (no grant check).
    host::CommandResult invoke(const std::string& command, Json args, const std::string& window_label = "main");
    // A call as a page makes it: through the page bridge with its grant check.
    host::CommandResult call_from_page(const host::Caller& caller, const std::string& command, Json args);
    // The same with the arguments as the JSON text a real page transport carries.
    host::CommandResult call_text_from_page(const host::Caller& caller, const std::string& command,
                                            std::optional<std::string_view> args_json);

    // Internal, used by TestWindow and the tray.
    host::Status note(const std::string& operation);
    // Windows, window look-ups and the tray belong to the loop's thread, as on
    // the real host: from any other thread the call fails the running test
    // and is refused.
    host::Status require_main_thread(const std::string& operation) const;

private:
    friend class TestWindow;
    friend class TestRuntime;

    // Returns whether the request was prevented.
    bool deliver_exit_request(std::optional<int> code);
    // The loop ends with `code`; tasks still queued are dropped unrun.
    void end_loop(int code);

    std::shared_ptr<const host::AppConfig> context_;
    host::Result<std::filesystem::path> resource_dir_;
    std::optional<std::filesystem::path> data_dir_;
    std::vector<std::string> args_{"/usr/bin/mirovanta"};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::thread::id main_thread_;
    std::vector<std::string> journal_;
    std::vector<EmittedEvent> emitted_;
    std::vector<int> exit_calls_;
    int restart_calls_ = 0;
    std::optional<int> exit_code_;
    std::set<std::string> failing_;
    std::function<std::optional<std::string>()> post_observer_;
    std::optional<std::vector<host::Monitor>> monitors_ = std::vector<host::Monitor>{{"screen-0", {0, 0}, {1920, 1080}, 1.0}};
    std::map<std::string, std::shared_ptr<TestWindow>> windows_;
    std::map<std::string, std::shared_ptr<TestWindow>> created_;
    std::shared_ptr<TestTray> tray_;

    host::WindowEventHandler window_events_;
    host::RunEventHandler run_events_;
    host::CommandHandler commands_;
    std::unique_ptr<host::PageBridge> bridge_;
};

// Records facility initialisation in order, and can be told to fail. A
// facility with an interface registers it on init through `on_init`.
class TestFacility final : public host::Facility {
public:
    TestFacility(std::string name, std::vector<std::string>* init_log, bool fail = false,
                 std::function<void(host::App&)> on_init = nullptr)
        : name_(std::move(name)), init_log_(init_log), fail_(fail), on_init_(std::move(on_init)) {}
    std::string_view name() const override { return name_; }
    host::Status init(host::App&) override;

private:
    std::string name_;
    std::vector<std::string>* init_log_;
    bool fail_;
    std::function<void(host::App&)> on_init_;
};

class TestRuntime;

// The test platform: builds a TestApp from a HostSetup exactly as the real host
// would (state registered, facilities initialised in order), then lets the test
// run the loop.
class TestPlatform final : public host::Platform {
public:
    std::unique_ptr<host::Facility> single_instance(host::SecondLaunchHandler on_second_launch,
                                                    host::DataFolderResolver data_folder) override;
    std::unique_ptr<host::Facility> opener() override;
    std::unique_ptr<host::Facility> updater(const Json& settings) override;
    std::unique_ptr<host::Facility> deep_links(const Json& settings) override;
    std::unique_ptr<host::Facility> autostart(std::vector<std::string> launch_args) override;
    std::unique_ptr<host::Facility> notifications() override;
    host::Result<std::unique_ptr<host::Runtime>> build(host::HostSetup setup) override;

    // Controls.
    std::vector<std::string> init_order;                 // facility names as initialised
    std::optional<std::string> fail_facility;            // a facility whose init fails
    bool second_instance = false;                        // build ends like a second launch
    std::vector<std::string> args{"/usr/bin/mirovanta"};
    std::optional<std::filesystem::path> data_dir;
    std::filesystem::path resource_dir;
    std::optional<std::vector<host::Monitor>> monitors = std::vector<host::Monitor>{
        {"screen-0", {0, 0}, {1920, 1080}, 1.0}};
    host::SecondLaunchHandler second_launch_handler;     // as given to single_instance()
    host::DataFolderResolver instance_data_folder;       // as given to single_instance()
    std::vector<std::string> autostart_args;
    std::shared_ptr<TestApp> last_app;
    // The facilities' interfaces, registered with the app when each initialises.
    std::shared_ptr<TestSingleInstance> instance_guard = std::make_shared<TestSingleInstance>();
    std::shared_ptr<TestDeepLinks> deep_link_store;  // made from the settings given to deep_links()
    std::shared_ptr<TestNotifications> notification_center = std::make_shared<TestNotifications>();
    std::shared_ptr<TestOpener> address_opener = std::make_shared<TestOpener>();
    // Registered as host::UpdaterFacility, with the context's version as the running one.
    std::shared_ptr<TestUpdaterFacility> update_service = std::make_shared<TestUpdaterFacility>();
};

class TestRuntime final : public host::Runtime {
public:
    TestRuntime(std::shared_ptr<TestApp> app, std::function<host::Status(host::App&)> hook)
        : app_(std::move(app)), hook_(std::move(hook)) {}
    host::App& app() override { return *app_; }
    TestApp& test_app() { return *app_; }
    // Runs the start-up hook, then the loop until it ends; the exit code (-1
    // when the loop did not end within 30 s, -2 when the hook failed).
    int run(host::RunEventHandler on_run_event) override;
    // Runs the hook and returns at once; the test then pumps the loop itself.
    host::Status start(host::RunEventHandler on_run_event);

private:
    std::shared_ptr<TestApp> app_;
    std::function<host::Status(host::App&)> hook_;
};

// A clock whose time moves only when the test says, or when a sleeper sleeps
// with auto-advance on. Sleepers block until the time reaches their deadline.
class ManualClock final : public os::Clock {
public:
    explicit ManualClock(bool auto_advance = false) : auto_advance_(auto_advance) {}
    std::chrono::steady_clock::time_point steady_now() override;
    std::chrono::system_clock::time_point system_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    void advance(std::chrono::nanoseconds duration);
    void set_system_time(std::chrono::system_clock::time_point t);
    // Blocks until `count` threads are asleep on this clock (or the timeout passes).
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    std::size_t sleepers() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::nanoseconds now_{std::chrono::hours(1)};
    std::chrono::system_clock::time_point system_{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
    std::size_t sleepers_ = 0;
    bool auto_advance_;
};

// Installs a clock for the scope of a test.
class ScopedClock {
public:
    explicit ScopedClock(os::Clock& clock) { os::set_clock(&clock); }
    ~ScopedClock() { os::set_clock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

// Records every detached thread the code starts while it is alive, in the
// order of the starts, without running them; the test runs them when it likes.
class ThreadRecorder {
public:
    ThreadRecorder();
    ~ThreadRecorder();
    ThreadRecorder(const ThreadRecorder&) = delete;
    ThreadRecorder& operator=(const ThreadRecorder&) = delete;
    // The bodies started so far, oldest first (taken out of the recorder).
    std::vector<std::function<void()>> take();

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> started_;
};

// A fresh temporary folder removed at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// An environment that names `roaming` and `local` as the per-user data bases,
// under the variables each system's layer reads (XDG_DATA_HOME and
// XDG_STATE_HOME on Linux, APPDATA and LOCALAPPDATA on Windows).
os::MapEnvironment data_environment(std::optional<std::string> roaming, std::optional<std::string> local = {});

// A file's whole content ("" when it cannot be read), and a file written whole
// with its missing folders made.
std::string doc_tep(const std::filesystem::path& path);
void ghi_tep(const std::filesystem::path& path, std::string_view text);

// The context built from the real page table, shared by tests, and the host's
// configuration record filled from it.
std::shared_ptr<const NguCanhApp> test_context();
std::shared_ptr<const host::AppConfig> test_config();

// A TestApp whose data folder is `data_dir`, with the current thread as its main thread.
std::shared_ptr<TestApp> make_app(const std::filesystem::path& data_dir);

}  // namespace testhost
