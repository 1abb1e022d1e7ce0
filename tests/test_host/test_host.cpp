#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testhost {

// ------------------------------------------------------------------ TestWindow

TestWindow::TestWindow(TestApp& app, host::WindowSpec spec) : app_(app), spec_(std::move(spec)) {
    current_url = "vo://localhost/" + spec_.page;
    visible = spec_.visible;
}

host::Status TestWindow::record(const std::string& operation) {
    // Entries are prefixed with the window label, such as "main.hide", which is also the name
    // fail_operation() takes for that window.
    const std::string entry = spec_.label + "." + operation;
    if (auto on_main = app_.require_main_thread(entry); !on_main) return on_main;
    return app_.note(entry);
}

host::Status TestWindow::show() {
    auto r = record("show");
    // State changes only when the record succeeds, so a scripted failure leaves the window as it
    // was.
    if (r) visible = true;
    return r;
}

host::Status TestWindow::hide() {
    auto r = record("hide");
    if (r) visible = false;
    return r;
}

host::Status TestWindow::minimize() {
    auto r = record("minimize");
    if (r) minimized = true;
    return r;
}

host::Status TestWindow::unminimize() {
    auto r = record("unminimize");
    if (r) minimized = false;
    return r;
}

host::Status TestWindow::maximize() {
    auto r = record("maximize");
    if (r) maximized = true;
    return r;
}

host::Status TestWindow::set_focus() {
    auto r = record("set_focus");
    if (r) focused = true;
    return r;
}

host::Status TestWindow::close() {
    auto r = record("close");
    if (!r) return r;
    // Destroyed only when no window-event handler prevented the close. Without a handler nothing
    // prevents it.
    if (!app_.request_close(spec_.label)) app_.destroy_window(spec_.label);
    return {};
}

host::Status TestWindow::destroy() {
    auto r = record("destroy");
    if (!r) return r;
    app_.destroy_window(spec_.label);
    return {};
}

host::Result<bool> TestWindow::is_maximized() {
    // Queries are journaled and can fail like changes, for example
    // fail_operation("main.is_visible").
    if (auto r = record("is_maximized"); !r) return std::unexpected(r.error());
    return maximized;
}

host::Result<bool> TestWindow::is_minimized() {
    if (auto r = record("is_minimized"); !r) return std::unexpected(r.error());
    return minimized;
}

host::Result<bool> TestWindow::is_visible() {
    if (auto r = record("is_visible"); !r) return std::unexpected(r.error());
    return visible;
}

host::Result<host::Position> TestWindow::outer_position() {
    if (auto r = record("outer_position"); !r) return std::unexpected(r.error());
    return position;
}

host::Result<host::Size> TestWindow::inner_size() {
    if (auto r = record("inner_size"); !r) return std::unexpected(r.error());
    return size;
}

host::Status TestWindow::set_inner_size(host::Size s) {
    // The entry carries the size, as in "main.set_inner_size(800x600)"; note() drops the bracketed
    // part when it looks for a scripted failure.
    auto r = record("set_inner_size(" + std::to_string(s.width) + "x" + std::to_string(s.height) + ")");
    if (r) size = s;
    return r;
}

host::Status TestWindow::set_outer_position(host::Position p) {
    auto r = record("set_outer_position(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")");
    if (r) position = p;
    return r;
}

host::Status TestWindow::eval(const std::string& script) {
    auto r = record("eval");
    if (r) evaluated.push_back(script);
    return r;
}

host::Result<std::string> TestWindow::url() {
    if (auto r = record("url"); !r) return std::unexpected(r.error());
    return current_url;
}

host::Status TestWindow::unmaximize() {
    auto r = record("unmaximize");
    if (r) maximized = false;
    return r;
}

// Dragging has no state here and is only journaled.
host::Status TestWindow::start_dragging() { return record("start_dragging"); }

host::Result<bool> TestWindow::is_focused() {
    if (auto r = record("is_focused"); !r) return std::unexpected(r.error());
    return focused;
}

host::Result<std::string> TestWindow::title() {
    if (auto r = record("title"); !r) return std::unexpected(r.error());
    return spec_.title;
}

// ------------------------------------------------------------------ TestApp

TestApp::TestApp(std::shared_ptr<const host::AppConfig> context)
    : context_(std::move(context)), main_thread_(std::this_thread::get_id()), tray_(std::make_shared<TestTray>(*this)) {
    // The tray is one of the host's own facilities: always there.
    manage<host::Tray>(tray_);
}

TestApp::~TestApp() = default;

host::Status TestApp::require_main_thread(const std::string& operation) const {
    // ADD_FAILURE fails the test but lets it go on, so the caller still gets the error back.
    if (on_main_thread()) return {};
    // The real host refuses it, and code that does it is wrong: fail the test.
    ADD_FAILURE() << operation << " called off the main thread";
    return std::unexpected(operation + " called off the main thread");
}

void TestApp::end_loop(int code) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        // Only the first ending code is kept; later calls only wake the waiters.
        if (!exit_code_) exit_code_ = code;
        // What the ended loop will never run is dropped, as the real loop
        // drops its sources: a caller waiting for one gets its error.
        dropped.swap(tasks_);
    }
    // The dropped tasks are destroyed when the function returns, after the lock has been released.
    wake_.notify_all();
}

host::Status TestApp::note(const std::string& operation) {
    std::lock_guard lock(mutex_);
    journal_.push_back(operation);
    // A failure is scripted either for one window's operation ("main.hide") or
    // for an app-wide one ("create_window").
    auto bare = operation.substr(0, operation.find('('));
    if (failing_.count(bare)) return std::unexpected("scripted failure of " + bare);
    return {};
}

host::Status TestApp::run_on_main(std::function<void()> task) {
    std::function<std::optional<std::string>()> observer;
    {
        std::lock_guard lock(mutex_);
        observer = post_observer_;
    }
    // The observer runs outside the lock because it is the test's own code.
    const std::optional<std::string> seen = observer ? observer() : std::nullopt;
    {
        std::lock_guard lock(mutex_);
        if (exit_code_) return std::unexpected(std::string("the loop has ended"));
        // The observer's text goes on the queue ahead of the task, so the journal shows it just
        // before what the task does.
        if (seen) tasks_.push_back([this, text = *seen] { (void)note(text); });
        tasks_.push_back(std::move(task));
    }
    // Wakes pump_until, which otherwise waits up to 2 ms before it looks at the queue again.
    wake_.notify_all();
    return {};
}

bool TestApp::on_main_thread() const {
    // Locked because set_main_thread_here can move the main thread while another thread asks.
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

void TestApp::set_main_thread_here() {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
}

host::Status TestApp::emit(const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex_);
    emitted_.push_back({event, payload});
    journal_.push_back("emit(" + event + ")");
    return {};
}

host::Status TestApp::emit_text(const std::string& event, host::PayloadText payload) {
    std::lock_guard lock(mutex_);
    // Keeps the raw text next to the parsed payload so tests can check both.
    emitted_.push_back({event, host::parse_json(payload.json), std::string(payload.json)});
    journal_.push_back("emit(" + event + ")");
    return {};
}

void TestApp::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // The call is recorded at once. The exit request itself reaches the run-event handler only
        // when the queue is pumped.
        exit_calls_.push_back(code);
        journal_.push_back("exit(" + std::to_string(code) + ")");
    }
    // Like the real host: the request reaches the loop as a run event.
    (void)run_on_main([this, code] { deliver_exit_request(code); });
}

void TestApp::restart() {
    {
        std::lock_guard lock(mutex_);
        ++restart_calls_;
        journal_.push_back("restart");
    }
    // Off the main thread, a restart is posted as an exit request with the restart code, which a
    // handler cannot prevent.
    if (!on_main_thread()) {
        (void)run_on_main([this] { deliver_exit_request(host::kRestartExitCode); });
        return;
    }
    // On the main thread a restart ends the run without an exit request.
    if (run_events_) {
        host::RunEvent ev;
        ev.kind = host::RunEvent::Kind::exit;
        // The run ends with code 0 after the exit event, without an exit-requested event first.
        run_events_(*this, ev);
    }
    end_loop(0);
}

bool TestApp::deliver_exit_request(std::optional<int> code) {
    // Returns false once the loop has ended. The result is true only when a handler prevented this
    // request.
    if (exit_code()) return false;
    host::RunEvent request;
    request.kind = host::RunEvent::Kind::exit_requested;
    request.code = code;
    if (run_events_) run_events_(*this, request);
    // The restart code always passes.
    if (request.exit_prevented() && code != host::kRestartExitCode) return true;
    host::RunEvent ending;
    ending.kind = host::RunEvent::Kind::exit;
    ending.code = code;
    if (run_events_) run_events_(*this, ending);
    // A request without a code ends the loop with 0.
    end_loop(code.value_or(0));
    return false;
}

bool TestApp::request_exit(std::optional<int> code) { return deliver_exit_request(code); }

host::Result<std::shared_ptr<host::Window>> TestApp::create_window(const host::WindowSpec& spec) {
    if (auto on_main = require_main_thread("create_window(" + spec.label + ")"); !on_main)
        return std::unexpected(on_main.error());
    if (auto r = note("create_window(" + spec.label + ")"); !r) return std::unexpected(r.error());
    auto window = std::make_shared<TestWindow>(*this, spec);
    std::lock_guard lock(mutex_);
    // windows_ holds the live windows. created_ keeps the last window made under each label even
    // after it is destroyed, for last_window().
    windows_[spec.label] = window;
    created_[spec.label] = window;
    return window;
}

std::shared_ptr<host::Window> TestApp::get_window(const std::string& label) {
    // Off the main thread the test is failed and a null pointer comes back, the same as for an
    // unknown label.
    if (!require_main_thread("get_window(" + label + ")")) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    return it->second;
}

std::shared_ptr<TestWindow> TestApp::last_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = created_.find(label);
    return it == created_.end() ? nullptr : it->second;
}

host::Result<std::vector<host::Monitor>> TestApp::monitors() {
    if (auto on_main = require_main_thread("monitors"); !on_main) return std::unexpected(on_main.error());
    if (auto r = note("monitors"); !r) return std::unexpected(r.error());
    std::lock_guard lock(mutex_);
    // Until set_monitors gives a list, the query fails.
    if (!monitors_) return std::unexpected(std::string("no monitor list"));
    return *monitors_;
}

bool TestApp::request_close(const std::string& label) {
    host::WindowEvent ev;
    ev.kind = host::WindowEvent::Kind::close_requested;
    if (window_events_) window_events_(*this, label, ev);
    // Handlers signal through the event they get; with no handler set, the close is never
    // prevented.
    return ev.close_prevented();
}

void TestApp::destroy_window(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
        // The journal entry is written under the lock; the destroyed event is sent after the lock
        // is released, so the handler may call back into the app.
        journal_.push_back(label + ".destroyed");
    }
    host::WindowEvent ev;
    ev.kind = host::WindowEvent::Kind::destroyed;
    if (window_events_) window_events_(*this, label, ev);
}

void TestApp::replace_document(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        journal_.push_back(label + ".document_replaced");
    }
    host::WindowEvent ev;
    ev.kind = host::WindowEvent::Kind::document_replaced;
    // Only journals the replacement and tells the window-event handler; window state is untouched.
    if (window_events_) window_events_(*this, label, ev);
}

void TestApp::pump() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            // The lock is released while each task runs, so tasks may post more, and this same
            // call runs them before returning.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

bool TestApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        // The condition is checked after each pump; tasks that arrive later are picked up within 2
        // ms.
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (std::chrono::steady_clock::now() >= deadline) break;
        wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return !tasks_.empty(); });
    }
    // One last pump after the deadline, so with a zero timeout the queue still runs and done() is
    // checked twice.
    pump();
    return done();
}

std::vector<std::string> TestApp::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

void TestApp::clear_journal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

std::vector<EmittedEvent> TestApp::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<int> TestApp::exit_calls() const {
    std::lock_guard lock(mutex_);
    return exit_calls_;
}

int TestApp::restart_calls() const {
    std::lock_guard lock(mutex_);
    return restart_calls_;
}

std::optional<int> TestApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void TestApp::set_monitors(std::optional<std::vector<host::Monitor>> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void TestApp::fail_operation(const std::string& operation) {
    std::lock_guard lock(mutex_);
    failing_.insert(operation);
}

void TestApp::set_handlers(host::WindowEventHandler window_events, host::RunEventHandler run_events,
                           host::CommandHandler commands) {
    window_events_ = std::move(window_events);
    run_events_ = std::move(run_events);
    commands_ = std::move(commands);
    // Dropping the bridge makes the next page call build one with the new command handler.
    bridge_.reset();
}

void TestApp::set_post_observer(std::function<std::optional<std::string>()> observer) {
    std::lock_guard lock(mutex_);
    post_observer_ = std::move(observer);
}

host::CommandResult TestApp::invoke(const std::string& command, Json args, const std::string& window_label) {
    if (!commands_) return std::unexpected(host::command_not_handled(command));
    host::Invocation call{command, std::move(args), window_label};
    // Starts as an error so the result is never left unset.
    host::CommandResult result = std::unexpected(std::string("not run"));
    auto run = [&] { result = commands_(*this, call); };
    if (on_main_thread()) {
        run();
    } else {
        // Unlike the tray and windows, a command off the main thread throws instead of failing
        // softly.
        throw std::logic_error("TestApp::invoke must be called on the main thread");
    }
    return result;
}

host::CommandResult TestApp::call_from_page(const host::Caller& caller, const std::string& command, Json args) {
    // The bridge is built on first use from the config and the command handler set at that time,
    // then reused.
    if (!bridge_) bridge_ = std::make_unique<host::PageBridge>(context_, commands_);
    return bridge_->call(*this, caller, command, args);
}

host::CommandResult TestApp::call_text_from_page(const host::Caller& caller, const std::string& command,
                                                 std::optional<std::string_view> args_json) {
    if (!bridge_) bridge_ = std::make_unique<host::PageBridge>(context_, commands_);
    return bridge_->call_text(*this, caller, command, args_json);
}

// ------------------------------------------------------------------ facilities and platform

host::Status TestFacility::init(host::App& app) {
    // The name is logged before the failure check, so init_order also shows the facility that
    // failed.
    if (init_log_) init_log_->push_back(name_);
    // A failing facility stops before on_init_, so it registers nothing with the app.
    if (fail_) return std::unexpected("facility " + name_ + " failed");
    if (on_init_) on_init_(app);
    return {};
}

std::unique_ptr<host::Facility> TestPlatform::single_instance(host::SecondLaunchHandler on_second_launch,
                                                             host::DataFolderResolver data_folder) {
    second_launch_handler = std::move(on_second_launch);
    instance_data_folder = std::move(data_folder);
    // Each lambda captures the shared pointer held at this moment; assigning the member later does
    // not change what this facility registers.
    return std::make_unique<TestFacility>("single-instance", &init_order, fail_facility == "single-instance",
                                          [guard = instance_guard](host::App& app) {
                                              app.manage<host::SingleInstance>(guard);
                                          });
}

std::unique_ptr<host::Facility> TestPlatform::opener() {
    return std::make_unique<TestFacility>("opener", &init_order, fail_facility == "opener",
                                          [opener = address_opener](host::App& app) {
                                              app.manage<host::Opener>(opener);
                                          });
}

std::unique_ptr<host::Facility> TestPlatform::updater(const Json&) {
    return std::make_unique<TestFacility>("updater", &init_order, fail_facility == "updater",
                                          [service = update_service](host::App& app) {
                                              service->set_running_version(app.context().version);
                                              app.manage<host::UpdaterFacility>(service);
                                          });
}

std::unique_ptr<host::Facility> TestPlatform::deep_links(const Json& settings) {
    // The store is made here, so each call replaces it with one for the schemes in these settings.
    deep_link_store = std::make_shared<TestDeepLinks>(host::deep_link_schemes(settings));
    return std::make_unique<TestFacility>("deep-link", &init_order, fail_facility == "deep-link",
                                          [store = deep_link_store](host::App& app) {
                                              app.manage<host::DeepLinks>(store);
                                              (void)store->take_own_launch(app.args());
                                          });
}

std::unique_ptr<host::Facility> TestPlatform::autostart(std::vector<std::string> launch_args) {
    autostart_args = std::move(launch_args);
    // Only the launch arguments are recorded; this facility registers nothing.
    return std::make_unique<TestFacility>("autostart", &init_order, fail_facility == "autostart");
}

std::unique_ptr<host::Facility> TestPlatform::notifications() {
    return std::make_unique<TestFacility>("notification", &init_order, fail_facility == "notification",
                                          [center = notification_center](host::App& app) {
                                              app.manage<host::Notifications>(center);
                                          });
}

host::Result<std::unique_ptr<host::Runtime>> TestPlatform::build(host::HostSetup setup) {
    auto app = std::make_shared<TestApp>(setup.context);
    app->set_args(args);
    app->set_data_dir(data_dir);
    app->set_resource_dir(resource_dir);
    app->set_monitors(monitors);
    for (auto& [type, value] : setup.states) app->manage_erased(type, value);
    for (auto& facility : setup.facilities) {
        // Facilities start in the given order. The first failure returns its error, and neither
        // last_app nor a runtime is produced.
        if (auto r = facility->init(*app); !r) return std::unexpected(r.error());
        if (second_instance && facility->name() == "single-instance") {
            // The real facility ends the process here with code 0.
            std::_Exit(0);
        }
    }
    // The run-event handler is left empty here; TestRuntime::start installs it.
    app->set_handlers(setup.window_event_handler, nullptr, setup.command_handler);
    last_app = app;
    return std::make_unique<TestRuntime>(app, setup.setup_hook);
}

host::Status TestRuntime::start(host::RunEventHandler on_run_event) {
    // The thread that starts the runtime becomes the main thread that pumping and main-thread
    // checks use.
    app_->set_main_thread_here();
    app_->run_events_ = std::move(on_run_event);
    if (hook_) return hook_(*app_);
    return {};
}

int TestRuntime::run(host::RunEventHandler on_run_event) {
    if (auto r = start(std::move(on_run_event)); !r) return -2;
    // Pumps for at most 30 s. Without an exit code by then, run returns -1; a failed start returns
    // -2.
    app_->pump_until([this] { return app_->exit_code().has_value(); }, std::chrono::milliseconds(30000));
    return app_->exit_code().value_or(-1);
}

// ------------------------------------------------------------------ ManualClock

std::chrono::steady_clock::time_point ManualClock::steady_now() {
    std::lock_guard lock(mutex_);
    // Steady time is only the manual offset now_, counted from the clock's epoch.
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_));
}

std::chrono::system_clock::time_point ManualClock::system_now() {
    std::lock_guard lock(mutex_);
    // System time follows the same offset. Because set_system_time subtracts the same hour that is
    // subtracted here, the hour cancels, and system_now returns exactly the time that was set.
    return system_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - std::chrono::hours(1));
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    // In auto-advance mode a sleep moves time forward itself and returns at once.
    if (auto_advance_) {
        now_ += duration;
        changed_.notify_all();
        return;
    }
    // For example, with now_ at 5 s a 2 s sleep waits for 7 s; advance(1s) leaves it sleeping, and
    // a second advance(1s) wakes it.
    const auto deadline = now_ + duration;
    ++sleepers_;
    // Notifying here lets wait_for_sleepers see the new sleeper.
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
}

void ManualClock::set_system_time(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    // Chosen so that system_now() returns t right away and then moves on with later advances.
    system_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - std::chrono::hours(1));
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

// ------------------------------------------------------------------ helpers

TempDir::TempDir() {
    // A fresh name from the system's random source; creating it fails when it
    // exists, so two tests never share one.
    const auto base = std::filesystem::temp_directory_path();
    // Each attempt names the folder "vo-test-" plus 16 lowercase hex digits, two per random byte;
    // a byte 0x3c adds "3c". After 16 names that already exist, it throws.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char bytes[8];
        os::random_bytes(bytes, sizeof bytes);
        std::string name = "vo-test-";
        for (unsigned char b : bytes) {
            name += "0123456789abcdef"[b >> 4];
            name += "0123456789abcdef"[b & 15];
        }
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) {
            path_ = base / name;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in the destructor.
    std::filesystem::remove_all(path_, ec);
}

os::MapEnvironment data_environment(std::optional<std::string> roaming, std::optional<std::string> local) {
    os::MapEnvironment env;
    // A missing value leaves its two names out of the map, where set_data_folders removes them
    // from the environment instead.
    if (roaming) {
        env.set("XDG_DATA_HOME", *roaming);
        env.set("APPDATA", *roaming);
    }
    if (local) {
        env.set("XDG_STATE_HOME", *local);
        env.set("LOCALAPPDATA", *local);
    }
    return env;
}

std::string doc_tep(const std::filesystem::path& path) {
    // Reads the whole file as bytes, without newline translation.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void ghi_tep(const std::filesystem::path& path, std::string_view text) {
    // Parent folders are made first, and the file is written in binary, replacing any earlier
    // content.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<const NguCanhApp> test_context() {
    // Built once on first use and shared by every later call.
    static const auto context = std::make_shared<const NguCanhApp>(lap_ngu_canh(mo_ta_bang_trang()));
    return context;
}

std::shared_ptr<const host::AppConfig> test_config() {
    static const auto config = std::make_shared<const host::AppConfig>(cau_hinh_host(test_context()));
    return config;
}

std::shared_ptr<TestApp> make_app(const std::filesystem::path& data_dir) {
    auto app = std::make_shared<TestApp>(test_config());
    app->set_data_dir(data_dir);
    // The calling thread becomes the main thread, so the test can call main-thread operations
    // directly and pump().
    app->set_main_thread_here();
    return app;
}

}  // namespace testhost

namespace testhost {

ThreadRecorder::ThreadRecorder() {
    // Detached threads are not started; their bodies are kept, so a test runs them when and where
    // it chooses through take().
    os::set_detached_thread_hook([this](std::function<void()> body) -> os::Status {
        std::lock_guard lock(mutex_);
        started_.push_back(std::move(body));
        return {};
    });
}

// Clearing the hook stops later detached threads from reaching this recorder once it is destroyed.
ThreadRecorder::~ThreadRecorder() { os::set_detached_thread_hook({}); }

std::vector<std::function<void()>> ThreadRecorder::take() {
    std::lock_guard lock(mutex_);
    // Hands over the bodies recorded so far and leaves the list empty for the next take().
    return std::exchange(started_, {});
}

}  // namespace testhost
