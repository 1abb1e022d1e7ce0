// The GTK + WebKitGTK host on a real X server (run under with_xvfb.sh): the
// page scheme, events to pages, start scripts, the three web-view handlers,
// window events and geometry, the door between threads, and the run events
// and exit paths (in death tests, since those end the process).
#include "deep_links_linux.hpp"
#include "linux_host.hpp"
#include "linux_platform.hpp"
#include "webkit_compat.hpp"

#include "ngu_canh/cau_hinh_host.hpp"
#include "ngu_canh/ngu_canh.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/khay.hpp"
#include "test_host/test_opener.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "ngu_canh/quyen.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

// Xlib's "Status" macro would rename host::Status: only the size query, the clicks and the keys use Xlib.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using host::Json;
using host::linux_host::LinuxWindow;
using namespace std::chrono_literals;

// Prefix that main() checks before anything else. A process started with --restart-marker=<path>
// writes its executable path and its arguments to <path> and exits 0, so the restart test can read
// what the restarted process received.
constexpr const char* kRestartMarkerFlag = "--restart-marker=";

// Set once in main before any test runs, either to a fresh mkdtemp folder or to the VO_E2E_ROOT
// inherited from the parent run. This lets death-test children share the same home. Each host's
// state folder and each download folder is placed under it.
fs::path g_root;  // this run's temporary home
std::vector<std::string> g_argv;

// ---------------------------------------------------------------- helpers

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    // Drives the default GLib main context by hand instead of a running loop. Each round drains
    // every pending source without blocking, rechecks the condition, then sleeps 2 ms. The
    // deadline is only tested at the top of a round. On timeout it returns false, which callers
    // turn into an assertion.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        // Checked again right after draining, so a condition met by the callbacks just run returns
        // true without the 2 ms sleep or a further deadline test.
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Lets whatever is already queued (and what it queues) run for a while.
void pump_for(std::chrono::milliseconds duration) {
    // The condition here is only the clock. The extra second of timeout stops pump_until from
    // giving up before the end time: a 300 ms pump gets a 1.3 s deadline, so it always runs its
    // full duration.
    const auto end = std::chrono::steady_clock::now() + duration;
    pump_until([end] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

// The settled value of an async function body run in the window's page. The
// value comes back as JSON text made in the page: WebKit's own transfer of
// script values does not keep the members of an object in their order.
std::optional<Json> js(host::Window& window, const std::string& body) {
    // Only a LinuxWindow exposes its web view. Any other Window, or one whose view is gone, yields
    // nullopt and runs nothing.
    auto* linux_window = dynamic_cast<LinuxWindow*>(&window);
    if (!linux_window || !linux_window->web_view()) return std::nullopt;
    auto answer = std::make_shared<std::optional<webkit_compat::ScriptAnswer>>();
    // The body is wrapped in an async arrow so it may await and return. Example: body "return
    // {a:1}" settles to {a:1}, which JSON.stringify turns into the string {"a":1}. WebKit hands
    // that string back as JSON text, which is parsed twice below.
    const std::string wrapped = "return JSON.stringify(await (async () => {\n" + body + "\n})());";
    webkit_compat::call_async_function(linux_window->web_view(), wrapped,
                                       [answer](webkit_compat::ScriptAnswer a) { *answer = std::move(a); });
    // The answer sits in a shared_ptr because the callback can still fire after this function has
    // given up at its 20 s timeout. It then writes into memory that the callback's own copy keeps
    // alive, not into a dead stack frame.
    if (!pump_until([&] { return answer->has_value(); })) return std::nullopt;
    if (!(*answer)->json) {
        ADD_FAILURE() << "script failed: " << (*answer)->error << "\n" << body;
        return std::nullopt;
    }
    // The first parse yields the string that JSON.stringify made in the page. When the body
    // returned undefined, stringify gives undefined, which is not a string, so an empty Json
    // stands for it.
    const Json text = Json::parse(*(*answer)->json);
    if (!text.is_string()) return Json();  // undefined
    return Json::parse(text.get<std::string>());
}

// Done only when the window reports exactly this URL and its view has stopped loading. A URL check
// alone could pass while the load is still finishing, and a loading check alone could pass on the
// previous page.
bool wait_loaded(host::Window& window, const std::string& url) {
    return pump_until([&] {
        auto current = window.url();
        if (!current || *current != url) return false;
        auto* w = dynamic_cast<LinuxWindow*>(&window);
        return w && w->web_view() && !webkit_web_view_is_loading(w->web_view());
    });
}

std::shared_ptr<const NguCanhApp> real_context() {
    // Built once per process on first use and shared. Every host and every expectation below reads
    // the same identifier, pages, origins and plug-in settings from it.
    static auto context = std::make_shared<const NguCanhApp>(lap_ngu_canh(mo_ta_bang_trang()));
    return context;
}

std::shared_ptr<const host::AppConfig> real_config() {
    // The host configuration derived from that one context, also built once. Tests that need a
    // variant copy it into a new AppConfig instead of changing this shared one.
    static auto config = std::make_shared<const host::AppConfig>(cau_hinh_host(real_context()));
    return config;
}

// The char pointers point into the strings of args. args must outlive the returned vector and
// every use of it, such as the argc/argv handed to make_platform.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return argv;
}

// Keeps the platform and its runtime together. app() dereferences runtime, so it must only be
// called after a successful build; tests assert on runtime first.
struct Built {
    std::unique_ptr<host::Platform> platform;
    std::unique_ptr<host::Runtime> runtime;
    host::App& app() { return runtime->app(); }
};

// Builds a host the way the program does, with a website-data folder of its own.
Built build_host(host::HostSetup setup, std::vector<std::string> args = {"/usr/bin/mirovanta-e2e"}) {
    // Each host gets its own XDG_STATE_HOME named by pid and a running serial. Example:
    // state-1234-3 is the third host built in process 1234. The pid keeps death-test children,
    // which share g_root, from colliding.
    static int serial = 0;
    const fs::path state = g_root / ("state-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    // Set before the build so that the host being built sees this folder rather than the previous
    // host's.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    // A setup without a context gets the program's own configuration.
    if (!setup.context) setup.context = real_config();
    auto argv = argv_of(args);
    Built built;
    built.platform = host::linux_host::make_platform(static_cast<int>(argv.size()), argv.data());
    auto runtime = built.platform->build(std::move(setup));
    // On failure the returned Built has a null runtime. The failure is recorded, and each caller's
    // ASSERT on runtime stops the test.
    if (!runtime) {
        ADD_FAILURE() << "build failed: " << runtime.error();
        return built;
    }
    built.runtime = std::move(*runtime);
    return built;
}

// The same with the program's configuration but no page API object in the pages.
Built build_host_without_page_api() {
    // Copies the shared configuration, so turning off global_api affects only the host built here.
    auto context = std::make_shared<host::AppConfig>(*real_config());
    context->page_settings.global_api = false;
    host::HostSetup setup;
    setup.context = context;
    return build_host(std::move(setup));
}

host::WindowSpec spec_on(const std::string& page, const std::string& label = "main") {
    host::WindowSpec spec;
    spec.label = label;
    spec.page = page;
    spec.title = "Mirovanta";
    spec.width = 480;
    spec.height = 360;
    return spec;
}

std::shared_ptr<host::Window> open(host::App& app, const host::WindowSpec& spec) {
    auto window = app.create_window(spec);
    if (!window) {
        ADD_FAILURE() << "create_window: " << window.error();
        return nullptr;
    }
    // A page that never loads is recorded as a failure, but the window is still returned. A
    // caller's assertion on the pointer therefore does not catch a load that timed out.
    if (!wait_loaded(**window, "vo://localhost/" + spec.page)) ADD_FAILURE() << "page did not load: " << spec.page;
    return *window;
}

int toplevel_count() {
    // The list belongs to the caller, so only the list is freed, not the windows in it.
    GList* list = gtk_window_list_toplevels();
    const int count = static_cast<int>(g_list_length(list));
    g_list_free(list);
    return count;
}

// ---------------------------------------------------------------- build

class RecordingFacility final : public host::Facility {
public:
    // Logs its name when initialised, tagged by whether a std::string state is already registered,
    // and fails on demand. The build test reads this log to see the order of initialisation and
    // where it stops.
    RecordingFacility(std::string name, std::vector<std::string>* log, bool fail)
        : name_(std::move(name)), log_(log), fail_(fail) {}
    std::string_view name() const override { return name_; }
    host::Status init(host::App& app) override {
        // States are registered before any facility starts.
        log_->push_back(name_ + (app.try_state<std::string>() ? "+state" : "-state"));
        // build reports this text prefixed by the facility's name, e.g. "b: refused on purpose".
        if (fail_) return std::unexpected(std::string("refused on purpose"));
        return {};
    }

private:
    std::string name_;
    std::vector<std::string>* log_;
    bool fail_;
};

// Three facilities a, b and c, with at most one failing. Initialisation follows registration order
// and stops at the first failure: failing index 1 logs a and b but never c. Every entry carries
// +state, which shows that states are managed before any facility runs.
TEST(Build, InitialisesFacilitiesInRegistrationOrderAfterTheStates) {
    struct Case {
        int failing;  // index of the facility that fails, -1 for none
        std::vector<std::string> initialised;
        std::string error;
    };
    const std::vector<Case> cases = {
        {-1, {"a+state", "b+state", "c+state"}, ""},
        {0, {"a+state"}, "a: refused on purpose"},
        {1, {"a+state", "b+state"}, "b: refused on purpose"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        host::HostSetup setup;
        setup.context = real_config();
        // Registered before the facilities are added, but only looked for from inside their init.
        setup.manage(std::make_shared<std::string>("state"));
        for (int i = 0; i < 3; ++i)
            setup.facilities.push_back(
                std::make_unique<RecordingFacility>(std::string(1, static_cast<char>('a' + i)), &log, i == c.failing));
        std::vector<std::string> args{"/usr/bin/x"};
        auto argv = argv_of(args);
        auto platform = host::linux_host::make_platform(1, argv.data());
        auto runtime = platform->build(std::move(setup));
        EXPECT_EQ(log, c.initialised) << "failing " << c.failing;
        if (c.error.empty()) {
            ASSERT_TRUE(runtime.has_value()) << runtime.error();
            EXPECT_EQ(*(*runtime)->app().try_state<std::string>(), "state");
            // args() returns the argv the platform was made with, argv[0] included.
            EXPECT_EQ((*runtime)->app().args(), args);
        } else {
            ASSERT_FALSE(runtime.has_value());
            EXPECT_EQ(runtime.error(), c.error);
        }
    }
}

// The six platform facilities in the order chay_vo registers them, each reporting a fixed name.
TEST(Build, PlatformFacilitiesCarryTheirNames) {
    std::vector<std::string> args{"/usr/bin/x"};
    auto argv = argv_of(args);
    auto platform = host::linux_host::make_platform(1, argv.data());
    std::vector<std::unique_ptr<host::Facility>> made;
    made.push_back(platform->single_instance({}, {}));
    made.push_back(platform->opener());
    made.push_back(platform->updater(Json::object()));
    made.push_back(platform->deep_links(Json::object()));
    made.push_back(platform->autostart({"--tu-khoi-dong"}));
    made.push_back(platform->notifications());
    std::vector<std::string> names;
    for (auto& f : made) names.emplace_back(f->name());
    EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "opener", "updater", "deep-link", "autostart",
                                               "notification"}));
}

// app_data_dir follows the environment at each call, even after the build. An absolute
// XDG_DATA_HOME gives <that>/<identifier>. A relative one is passed over for
// HOME/.local/share/<identifier>.
TEST(Build, PathsFollowTheEnvironmentAndTheIdentifier) {
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    EXPECT_EQ(host.app().app_data_dir(), g_root / "data" / real_context()->identifier);
    // The resource folder is the folder holding the running executable, read through
    // /proc/self/exe.
    EXPECT_EQ(host.app().resource_dir().value(), fs::read_symlink("/proc/self/exe").parent_path());
    setenv("XDG_DATA_HOME", "relative/not/allowed", 1);
    setenv("HOME", (g_root / "home").c_str(), 1);
    EXPECT_EQ(host.app().app_data_dir(), g_root / "home" / ".local/share" / real_context()->identifier);
}

// ---------------------------------------------------------------- the page scheme

TEST(Pages, WindowShowsTheEmbeddedStartPage) {
    // The start page comes through the vo: scheme as HTML in UTF-8 with the expected title and
    // logo colour, and isSecureContext is true.
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    auto window = open(host.app(), spec_on("khoi-dong.html"));
    ASSERT_TRUE(window);
    // Collects several facts in one object, so a single round trip to the page covers them all.
    auto facts = js(*window, R"(return {title: document.title, type: document.contentType,
        charset: document.characterSet, fill: document.querySelector('svg path').getAttribute('fill'),
        secure: window.isSecureContext};)");
    ASSERT_TRUE(facts);
    EXPECT_EQ((*facts)["title"], "Mirovanta");
    EXPECT_EQ((*facts)["type"], "text/html");
    EXPECT_EQ((*facts)["charset"], "UTF-8");
    EXPECT_EQ((*facts)["fill"], "#1ABE17");
    EXPECT_EQ((*facts)["secure"], true);  // the scheme is registered as secure
}

// Every fetched path is answered with one of the embedded pages. A trailing slash, a missing
// .html, a query or percent-encoding still map to the named page (/kh%6Fi-dong.html decodes to
// /khoi-dong.html). An unknown path and "/" fall back to /index.html.
TEST(Pages, EveryPathAnswersThePageTheServerRuleNames) {
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    auto window = open(host.app(), spec_on("khoi-dong.html"));
    ASSERT_TRUE(window);
    const auto& pages = *real_context()->pages;
    struct Case {
        std::string path;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"/", "/index.html"},
        {"/khoi-dong", "/khoi-dong.html"},
        {"/khoi-dong.html/", "/khoi-dong.html"},
        {"/kh%6Fi-dong.html", "/khoi-dong.html"},
        {"/cap-nhat", "/cap-nhat.html"},
        {"/cap-nhat.html?lan=2", "/cap-nhat.html"},
        {"/no/such/page", "/index.html"},
        {"/index.html", "/index.html"},
    };
    for (const auto& c : cases) {
        // fetch from inside the page goes through the same scheme handler as a navigation, without
        // leaving the current document.
        auto body = js(*window, "const r = await fetch('vo://localhost" + c.path + "'); return await r.text();");
        ASSERT_TRUE(body) << c.path;
        EXPECT_EQ(body->get<std::string>(), pages.lay(c.key).value()) << c.path;
    }
}

// Only the lower-case host localhost, with no port, no user part and an authority present, is
// served. Every other form fails its load with a message starting "no pages on host".
TEST(Pages, OnlyTheExactLocalHostServesPages) {
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    auto window = open(host.app(), spec_on("khoi-dong.html"));
    ASSERT_TRUE(window);
    auto* view = dynamic_cast<LinuxWindow&>(*window).web_view();
    for (const std::string address :
         {"vo://evil/khoi-dong.html", "vo://LOCALHOST/khoi-dong.html", "vo://localhost.evil/khoi-dong.html",
          "vo://localhost:8080/khoi-dong.html", "vo://user@localhost/khoi-dong.html", "vo:khoi-dong.html"}) {
        std::string failure;
        // Handled here, so WebKit shows no error page of its own in between.
        auto id = g_signal_connect(view, "load-failed",
                                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer out) {
                                       *static_cast<std::string*>(out) = error->message;
                                       // Returning TRUE marks the failure as handled. Otherwise
                                       // WebKit would load its own error page, starting a second
                                       // load that disturbs the is_loading check.
                                       return TRUE;
                                   }),
                                   &failure);
        webkit_web_view_load_uri(view, address.c_str());
        // Waits for both the failure text and the end of loading, so the next address is not
        // loaded over one still winding down.
        EXPECT_TRUE(pump_until([&] { return !failure.empty() && !webkit_web_view_is_loading(view); })) << address;
        EXPECT_EQ(failure.rfind("no pages on host", 0), 0u) << address << ": " << failure;
        // Disconnected each round, so each address has exactly one handler writing to a fresh
        // failure string.
        g_signal_handler_disconnect(view, id);
    }
}

// ---------------------------------------------------------------- events to pages

TEST(Events, EmitHandsThePayloadAsDataOnlyToDocumentsThatMayListen) {
    // Two windows: "other" holds no grant and "main" does. Payloads reach only main's page-API
    // listeners, as data. No DOM event vo:<name> is ever dispatched, so none of the crafted
    // payloads or names gets a chance to run as code.
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    // A name built to close a quoted string and run a statement if it were ever pasted into script
    // text. __pwned staying 0 shows that never happens.
    const std::string hostile_name = "q'); window.__pwned=5; ('";
    // DOM listeners for each name, expected to hear nothing in either window.
    const std::string listen = "window.__got=[];window.__pwned=0;for (const n of " +
                               Json::array({"ping", "x\"y", "a b", hostile_name}).dump() +
                               ") window.addEventListener('vo:'+n, e => window.__got.push([e.type, e.detail]));";
    // A local page in a window that holds no grant, and one in window main.
    auto spec_a = spec_on("khoi-dong.html", "other");
    spec_a.start_scripts = {listen};
    auto spec_b = spec_on("index.html", "main");
    spec_b.start_scripts = {listen};
    auto a = open(host.app(), spec_a);
    auto b = open(host.app(), spec_b);
    ASSERT_TRUE(a && b);
    // Both listen through the host's page API too, whose dispatcher gets each
    // event's name and its payload as JSON text; only window main may.
    const std::string api_listen = "window.__api=[]; window.__refused=[]; for (const n of " +
                                   Json::array({"ping", "x\"y", "a b", hostile_name}).dump() +
                                   ") { try { await window.__VO__.listen(n, e => window.__api.push([n, e.payload])); }"
                                   " catch (e) { window.__refused.push(String(e)); } } return window.__refused;";
    auto refused_a = js(*a, api_listen);
    auto refused_b = js(*b, api_listen);
    ASSERT_TRUE(refused_a && refused_b);
    // In the window without the grant, each of the four listen calls is refused with the same
    // text.
    EXPECT_EQ(*refused_a, Json(std::vector<std::string>(4, loi_tu_choi("vo:event|listen"))));
    EXPECT_EQ(*refused_b, Json::array());

    struct Case {
        std::string event;
        Json payload;
    };
    const std::vector<Case> cases = {
        {"ping", Json{{"mo", 3}}},
        {"ping", "\"); window.__pwned=1; (\""},
        {"ping", "</script><script>window.__pwned=2</script>"},
        {"ping", "'; window.__pwned=3; '"},
        {"ping", Json::parse(R"({"line":"a\u2028b\u2029c","nul":"x\u0000y","nested":[1,{"k":"`${window.__pwned=4}`"}]})")},
        {"ping", nullptr},
        {"x\"y", "quote in the name"},
        {"a b", Json::array({1, 2, 3})},
        {hostile_name, "quotes that would end a quoted name"},
    };
    // emit succeeds even for names that hold quotes or spaces.
    for (const auto& c : cases) ASSERT_TRUE(host.app().emit(c.event, c.payload).has_value());
    // From another thread too: the host posts it to the main thread.
    std::thread([&] { (void)host.app().emit("ping", Json{{"from", "thread"}}); }).join();

    Json to_api = Json::array();
    for (const auto& c : cases) to_api.push_back(Json::array({c.event, c.payload}));
    // The event sent from the worker thread is expected last, after everything sent from this
    // thread.
    to_api.push_back(Json::array({"ping", Json{{"from", "thread"}}}));
    // Waits until main's API listener has the expected count. The extra 300 ms lets any surplus or
    // duplicate delivery show up in the exact comparison below.
    ASSERT_TRUE(pump_until([&] {
        auto n = js(*b, "return window.__api.length;");
        return n && *n == Json(to_api.size());
    }));
    pump_for(300ms);
    auto api = js(*b, "return window.__api;");
    ASSERT_TRUE(api);
    // Order and payloads match exactly. The payload with U+2028, U+2029, NUL and a template
    // literal comes back unchanged.
    EXPECT_EQ(*api, to_api);
    // No DOM event anywhere, and nothing at all in the window without the grant.
    for (auto* window : {a.get(), b.get()}) {
        auto got = js(*window, "return {got: window.__got, api: window.__api.length, pwned: window.__pwned};");
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["got"], Json::array()) << window->label();
        EXPECT_EQ((*got)["pwned"], 0) << window->label();
        // The window without the grant received no call through its API listener at all.
        EXPECT_EQ((*got)["api"], window == b.get() ? to_api.size() : 0u) << window->label();
    }
}

// ---------------------------------------------------------------- start scripts

TEST(Scripts, GlobalScriptsThenWindowScriptsAtDocumentStartInTheTopFrameOnly) {
    // One copy of the configuration, whose global scripts and global_api are reset for each case.
    // A new host is built from it each time.
    auto context = std::make_shared<host::AppConfig>(*real_config());
    // Each script appends tag:isTop:readyState:bodyIsNull to the top frame's log. For example,
    // "s1:true:loading:true" shows that s1 ran in the top frame at document start, before <body>
    // existed.
    const auto record = [](const std::string& tag) {
        return "(window.top.__log = window.top.__log || []).push('" + tag +
               ":' + (window === window.top) + ':' + document.readyState + ':' + (document.body === null));";
    };
    struct Case {
        bool global_api;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        // The first global script is the host's page API, which this host
        // supplies itself; the others follow it, then the window's own.
        {true, {"api:true", "g2:true:loading:true", "s1:true:loading:true", "s2:true:loading:true"}},
        {false, {"s1:true:loading:true", "s2:true:loading:true"}},
    };
    // With global_api off, neither g1 nor g2 runs; only the window's own scripts appear in the
    // log.
    for (const auto& c : cases) {
        context->global_page_scripts = {record("g1"), record("g2")};
        context->page_settings.global_api = c.global_api;
        host::HostSetup setup;
        setup.context = context;
        auto host = build_host(std::move(setup));
        ASSERT_TRUE(host.runtime);
        auto spec = spec_on("khoi-dong.html");
        spec.start_scripts = {record("s1"), record("s2")};
        // Placed first among the window scripts and unshifted, so its entry heads the log. It
        // shows that __VO__.invoke already existed when the window scripts began.
        if (c.global_api) spec.start_scripts.insert(spec.start_scripts.begin(),
            "(window.top.__log = window.top.__log || []).unshift('api:' + (typeof window.__VO__.invoke === 'function'));");
        auto window = open(host.app(), spec);
        ASSERT_TRUE(window);
        // A same-origin frame: scripts that ran in it would write to the top's log.
        auto framed = js(*window, R"(const f = document.createElement('iframe');
            const loaded = new Promise(r => f.onload = r);
            f.src = 'vo://localhost/index.html'; document.body.appendChild(f); await loaded;
            return f.contentDocument.title;)");
        // The frame is same-origin, so any start script that ran in it would have added an entry
        // ending in false. The expected logs hold none, which shows that start scripts run in the
        // top frame only.
        ASSERT_TRUE(framed);
        EXPECT_EQ(*framed, "Mirovanta");
        auto log = js(*window, "return window.__log;");
        ASSERT_TRUE(log);
        EXPECT_EQ(log->get<std::vector<std::string>>(), c.log) << "global_api " << c.global_api;
    }
}

// ---------------------------------------------------------------- web-view handlers

TEST(Handlers, NavigationGoesAheadOnlyWhenTheHandlerAllowsIt) {
    // The handler refuses any URL containing "refused". A refused navigation keeps the current
    // page, so each row's end page depends on the row before it.
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    std::vector<std::string> asked;
    auto spec = spec_on("khoi-dong.html");
    spec.on_navigation = [&](const host::Navigation& n) {
        asked.push_back(n.url);
        return n.url.find("refused") == std::string::npos;
    };
    auto window = open(host.app(), spec);
    ASSERT_TRUE(window);
    struct Case {
        std::string target;
        std::string ends_at;
    };
    const std::vector<Case> cases = {
        {"vo://localhost/index.html?refused", "vo://localhost/khoi-dong.html"},
        {"vo://localhost/index.html", "vo://localhost/index.html"},
        {"vo://localhost/cap-nhat.html#refused", "vo://localhost/index.html"},
        {"vo://localhost/cap-nhat.html", "vo://localhost/cap-nhat.html"},
    };
    for (const auto& c : cases) {
        asked.clear();
        ASSERT_TRUE(window->eval("location.href = " + Json(c.target).dump() + ";"));
        ASSERT_TRUE(pump_until([&] { return !asked.empty(); })) << c.target;
        // Pumps a while after the first question so that a second question, if any, is recorded
        // before front() is compared.
        pump_for(300ms);
        EXPECT_EQ(asked.front(), c.target);
        EXPECT_TRUE(wait_loaded(*window, c.ends_at)) << c.target << " ended at " << window->url().value_or("?");
    }
}

// A web server on 127.0.0.1 in this loop: "/redirect-to-port-1" answers 302 to
// an address on a port WebKit never connects to, the other "/redirect..."
// paths 302 to "/refused-after-redirect", every other path a page titled with
// its path.
class LocalWebServer {
public:
    // Records each request's path, and its method, path and body. It answers a redirect for paths
    // starting /redirect, and otherwise a small HTML page titled with the path, which the tests
    // read back through document.title.
    LocalWebServer() : server_(soup_server_new(nullptr, nullptr)) {
        soup_server_add_handler(
            server_, nullptr,
            +[](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
                auto* self = static_cast<LocalWebServer*>(data);
                self->paths.emplace_back(path);
                // The body is flattened to read a form POST's fields. The copy is bounded by size,
                // so a request with no body records an empty string.
                GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
                gsize size = 0;
                const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
                self->requests.push_back(std::string(soup_server_message_get_method(message)) + " " + path + " " +
                                         std::string(bytes ? bytes : "", size));
                g_bytes_unref(body);
                // Checked before the general /redirect prefix, which this path also matches.
                if (std::string_view(path) == "/redirect-to-port-1") {
                    soup_server_message_set_redirect(message, 302, "https://evil.test:1/after-redirect");
                    return;
                }
                if (std::string_view(path).starts_with("/redirect")) {
                    soup_server_message_set_redirect(message, 302, "/refused-after-redirect");
                    return;
                }
                const std::string page = std::string("<!doctype html><title>") + path + "</title><p>" + path;
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, page.data(), page.size());
            },
            this, nullptr);
        GError* error = nullptr;
        // Port 0 asks for any free port on IPv4 loopback. On failure base stays empty, which each
        // test asserts against before using the server.
        if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << "web server: " << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(server_);
        base = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    // Disconnecting stops the listener and frees the port. The tests that build an address on a
    // closed port rely on this.
    ~LocalWebServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    // Not copyable: the request handler was registered with this object's address.
    LocalWebServer(const LocalWebServer&) = delete;
    LocalWebServer& operator=(const LocalWebServer&) = delete;

    std::string base;
    std::vector<std::string> paths;
    std::vector<std::string> requests;  // method, path and body of each

private:
    SoupServer* server_;
};

// Main-frame web addresses are put to the handler once, after redirects, for the address that
// would be shown. A refused one leaves the previous document in place.
TEST(Handlers, WebAddressesAreDecidedForTheMainFrameOnly) {
    LocalWebServer server;
    ASSERT_FALSE(server.base.empty());
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    std::vector<std::string> asked;
    auto spec = spec_on("khoi-dong.html");
    spec.on_navigation = [&](const host::Navigation& n) {
        asked.push_back(n.url);
        return n.url.find("refused") == std::string::npos;
    };
    auto window = open(host.app(), spec);
    ASSERT_TRUE(window);
    const std::string& b = server.base;
    struct Case {
        std::string target;
        std::vector<std::string> asked;
        std::string ends_at;
    };
    const std::vector<Case> cases = {
        {b + "/allowed", {b + "/allowed"}, b + "/allowed"},
        {b + "/refused", {b + "/refused"}, b + "/allowed"},
        // Asked once the redirects are followed: for the address that would be shown.
        {b + "/redirect", {b + "/refused-after-redirect"}, b + "/allowed"},
        {b + "/second", {b + "/second"}, b + "/second"},
    };
    for (const auto& c : cases) {
        asked.clear();
        ASSERT_TRUE(window->eval("location.href = " + Json(c.target).dump() + ";"));
        // Waits for as many questions as the row expects, then for loading to end, before
        // comparing.
        ASSERT_TRUE(pump_until([&] { return asked.size() >= c.asked.size(); })) << c.target;
        auto* view = dynamic_cast<LinuxWindow&>(*window).web_view();
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); })) << c.target;
        pump_for(300ms);
        EXPECT_EQ(asked, c.asked) << c.target;
        auto shown = js(*window, "return [location.href, document.title];");
        ASSERT_TRUE(shown) << c.target;
        // The server titles each page with its path, so the path part of the expected address is
        // also the expected title.
        const std::string path = c.ends_at.substr(b.size());
        EXPECT_EQ(*shown, Json::array({c.ends_at, path})) << c.target;
    }
    // Frames load what the handler would refuse in the main frame, unasked.
    asked.clear();
    // The relative src resolves against the server's origin. The handler is never asked about it,
    // and the frame shows the server's page titled with its path.
    auto framed = js(*window, "const f = document.createElement('iframe');"
                              "const loaded = new Promise(r => f.onload = r);"
                              "f.src = '/refused-in-a-frame'; document.body.appendChild(f); await loaded;"
                              "return f.contentDocument.title;");
    ASSERT_TRUE(framed);
    EXPECT_EQ(*framed, "/refused-in-a-frame");
    EXPECT_TRUE(asked.empty()) << asked.front();
}

// ---------------------------------------------------------------- page bridge

// Loads `html` as the document at `address` in the window's main frame (no
// network: the view commits it under that address, with that origin).
bool load_document(host::Window& window, const std::string& html, const std::string& address) {
    // load_html commits the markup under the given address, so the page gets that address's origin
    // without any server. wait_loaded then needs url() to read back that same address.
    auto* view = dynamic_cast<LinuxWindow&>(window).web_view();
    webkit_web_view_load_html(view, html.c_str(), address.c_str());
    return wait_loaded(window, address);
}

// The settled value of an async function body, carried out of the page by
// WebKit itself rather than by the page's (possibly replaced) JSON.
std::optional<Json> js_value(host::Window& window, const std::string& body) {
    // Unlike js(), the body is passed as it is and must return its value itself. WebKit serialises
    // the result, so a page that replaced JSON.stringify cannot change what comes back.
    auto* linux_window = dynamic_cast<LinuxWindow*>(&window);
    if (!linux_window || !linux_window->web_view()) return std::nullopt;
    auto answer = std::make_shared<std::optional<webkit_compat::ScriptAnswer>>();
    webkit_compat::call_async_function(linux_window->web_view(), body,
                                       [answer](webkit_compat::ScriptAnswer a) { *answer = std::move(a); });
    // A 60 s limit, for bodies that make many large calls.
    if (!pump_until([&] { return answer->has_value(); }, 60s)) return std::nullopt;
    if (!(*answer)->json) {
        ADD_FAILURE() << "script failed: " << (*answer)->error << "\n" << body;
        return std::nullopt;
    }
    // One parse only: the text is the JSON of the value itself, not a stringified string.
    return Json::parse(*(*answer)->json);
}

// WebKit's own transfer of script values keeps no member order: compare as sets.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// A call through the page API: {"ok": answer} or {"loi": error text}.
const char* kCallHelper = R"JS(
const goi = async (lenh, doiSo) => {
  try { return {ok: await window.__VO__.invoke(lenh, doiSo)}; } catch (e) { return {loi: e}; }
};)JS";

// A host whose command handler records what reaches it; `during` runs inside
// the handler (to replace the document while a call is being answered).
struct BridgeHost {
    // One entry per call that reached the handler: the command, its arguments as JSON cut to 200
    // characters plus "...", and the caller's window label. Example: tin_vo {"a":[1,"x"]} @main.
    std::vector<std::string> reached;
    // Runs once inside the next handler call. std::exchange empties it before running it, so a
    // call made during the load it starts does not run it again.
    std::function<void()> during;
    Built host;
    BridgeHost() {
        host::HostSetup setup;
        setup.command_handler = [this](host::App&, const host::Invocation& call) -> host::CommandResult {
            // error_handler_t::replace writes invalid UTF-8 as replacement characters instead of
            // throwing inside the handler.
            const std::string args = call.args.dump(-1, ' ', false, Json::error_handler_t::replace);
            reached.push_back(call.command + " " + (args.size() > 200 ? args.substr(0, 200) + "..." : args) + " @" +
                              call.window_label);
            if (during) std::exchange(during, nullptr)();
            // dong_app is refused with the text "tu choi", which the page sees as the rejection
            // reason. Every other command answers with an echo of its name and arguments.
            if (call.command == "dong_app") return std::unexpected(std::string("tu choi"));
            return Json::object({{"lenh", call.command}, {"args", call.args}});
        };
        // The handler captures this and records into this object's members, so it is wired in
        // before the host is built.
        host = build_host(std::move(setup));
    }
};

// A local page in window main. Granted names reach the handler. Names that differ only in case or
// separator, and a plug-in operation with no grant, are refused before it. A handler error rejects
// the promise with its text.
TEST(Bridge, LocalPageOfMainCallsThroughTheGrantCheck) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto window = open(b.host.app(), spec_on("index.html"));  // a local page without a script of its own
    ASSERT_TRUE(window);
    auto answer = js(*window, "return await window.__VO__.invoke('tin_vo', {a: [1, 'x']});");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json({{"lenh", "tin_vo"}, {"args", {{"a", {1, "x"}}}}}));
    EXPECT_EQ(b.reached, std::vector<std::string>{R"(tin_vo {"a":[1,"x"]} @main)"});

    // An error text rejects the call; a name with no grant never reaches the shell.
    b.reached.clear();
    auto refused = js(*window, "const r = [];"
                               "for (const c of ['dong_app', 'Tin_vo', 'tin-vo', 'vo-tien-ich:mo-ngoai|mo']) {"
                               "  try { await window.__VO__.invoke(c, {dong: true}); r.push('resolved'); }"
                               "  catch (e) { r.push(String(e)); } }"
                               "return r;");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, Json::array({"tu choi", loi_tu_choi("Tin_vo"), loi_tu_choi("tin-vo"),
                                     loi_tu_choi("vo-tien-ich:mo-ngoai|mo")}));
    // Only dong_app reached the handler; the three refused names never did.
    EXPECT_EQ(b.reached, std::vector<std::string>{R"(dong_app {"dong":true} @main)"});

    // A host operation answers from the host itself.
    auto version = js(*window, "return await window.__VO__.invoke('vo:app|version');");
    ASSERT_TRUE(version);
    // A host operation: the version comes from the configuration rather than from the recording
    // handler.
    EXPECT_EQ(*version, "0.1.43");
}

// Two ways to lack a grant: the update window with a local page, and window main showing a
// loopback web origin. Both are refused, and the handler is never reached.
TEST(Bridge, OtherWindowsForeignPagesAndForgedCallsAreRefused) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    // The update window holds no grant although its page is local.
    auto other = open(b.host.app(), spec_on("cap-nhat.html", "cap-nhat"));
    ASSERT_TRUE(other);
    auto r1 = js(*other, "try { await window.__VO__.invoke('tin_vo'); return 'resolved'; } catch (e) { return String(e); }");
    ASSERT_TRUE(r1);
    EXPECT_EQ(*r1, loi_tu_choi("tin_vo"));

    // A page of window main served from a loopback origin that no pattern matches.
    LocalWebServer server;
    ASSERT_FALSE(server.base.empty());
    auto window = open(b.host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->eval("location.href = " + Json(server.base + "/app").dump() + ";"));
    auto* view = dynamic_cast<LinuxWindow&>(*window).web_view();
    ASSERT_TRUE(pump_until([&] {
        auto u = window->url();
        return u && *u == server.base + "/app" && !webkit_web_view_is_loading(view);
    }));
    auto r2 = js(*window, "try { await window.__VO__.invoke('nang_luc_vo'); return 'resolved'; } catch (e) { return String(e); }");
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, loi_tu_choi("nang_luc_vo"));

    EXPECT_TRUE(b.reached.empty());
}

// A listener in window main's local page gets the payload object intact, including a string made
// to end a quoted script string. __hong staying undefined shows the payload never ran. The "khac"
// event, with no listener, adds nothing.
TEST(Bridge, EventsFromTheShellReachListenersAsData) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto window = open(b.host.app(), spec_on("khoi-dong.html"));
    ASSERT_TRUE(window);
    auto listening = js(*window, "window.__nhan = [];"
                                 "await window.__VO__.listen('xin-dong', e => window.__nhan.push(e.payload));"
                                 "return true;");
    ASSERT_TRUE(listening);
    const Json payload = {{"dem", 3}, {"x", "\");window.__hong=1;(\""}};
    ASSERT_TRUE(b.host.app().emit("xin-dong", payload));
    ASSERT_TRUE(b.host.app().emit("khac", 1));
    Json got;
    ASSERT_TRUE(pump_until([&] {
        auto v = js(*window, "return [window.__nhan, window.__hong === undefined];");
        if (!v || (*v)[0].empty()) return false;
        got = *v;
        return true;
    }));
    EXPECT_EQ(got, Json::array({Json::array({payload}), true}));
}

// The origin of the maker's pages, from the context. A document committed under it is granted like
// a local page of window main.
const std::string& maker() { return real_context()->maker_origin; }

// Deep links from second launches reach window main's listeners only, as one array per launch in
// argument order. Flags, other schemes and a longer scheme name are dropped, and a launch with no
// links sends nothing.
TEST(Events, ASecondLaunchsDeepLinksReachListenersOfWindowMainInArgumentOrder) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto& app = b.host.app();
    // The program's own deep-link facility, with this process's launch its own.
    auto deep_links = host::linux_host::make_deep_link_facility(real_context()->plugin_settings.at(kKhoaDeepLink));
    ASSERT_TRUE(deep_links->init(app));
    const std::string listen = "window.__lk = []; window.__loi = null; window.__pwned = 0;"
                               "try { await window.__VO__.listen('lien-ket-sau', (e) => window.__lk.push(e.payload)); }"
                               "catch (e) { window.__loi = String(e); }"
                               "return window.__loi;";
    // The update window's page asks too; that window holds no grant.
    auto update = open(app, spec_on("cap-nhat.html", "cap-nhat"));
    ASSERT_TRUE(update);
    auto refused = js(*update, listen);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, loi_tu_choi(host::kListenOperation));
    auto window = open(app, spec_on("index.html"));
    ASSERT_TRUE(window);

    // Three forms: lower case with a path and query, an upper-case scheme, and one whose query
    // would close a quoted string. All three arrive exactly as written.
    const std::vector<std::string> links = {"mirovanta://mo/ho-so?id=7", "MIROVANTA:b",
                                            "mirovanta:c?d=\"');window.__pwned=1;//"};
    struct Case {
        std::string what;
        std::function<bool()> load;
    };
    const std::vector<Case> cases = {
        {"a local page", [] { return true; }},
        {"the maker's origin", [&] { return load_document(*window, "<title>a</title>", maker() + "/app"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.load());
        auto answer = js(*window, listen);
        ASSERT_TRUE(answer);
        // A listen that resolves leaves __loi null, which comes back as an empty Json.
        ASSERT_EQ(*answer, Json()) << answer->dump();
        // Launches without a link send nothing: the one with links, handed
        // over last, is the first the page hears.
        xu_ly_mo_lan_hai(app, {"/usr/bin/mirovanta"}, "/");
        xu_ly_mo_lan_hai(app, {"/usr/bin/mirovanta", "--tu-khoi-dong", "https://app.example/", "mirovantax://x"}, "/");
        // A flag, a mailto address and three links, of which only the links survive, in order.
        xu_ly_mo_lan_hai(app, {"/usr/bin/mirovanta", links[0], "--x", links[1], "mailto:a@b.c", links[2]}, "/");
        Json heard;
        ASSERT_TRUE(pump_until([&] {
            auto v = js(*window, "return [window.__lk, window.__pwned];");
            if (!v || (*v)[0].empty()) return false;
            heard = *v;
            return true;
        }));
        // A single event holding the array of the three links, with __pwned still 0.
        EXPECT_EQ(heard, Json::array({Json::array({Json(links)}), 0}));
    }
    auto nothing = js(*update, "return window.__lk;");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, Json::array());
    // No call reached the shell; the launch's own links stay with the facility.
    EXPECT_TRUE(b.reached.empty());
    // The facility keeps every link handed to it: three per case over two cases gives six.
    EXPECT_EQ(app.state<host::DeepLinks>().links().size(), 2 * links.size());
}

// Without the host's page API, a page can define its own __VO__.__nhan. Only a committed address
// that may listen is handed the event script. A foreign origin, the maker's origin on another
// port, and the bare domain hear nothing even with the receiver defined.
TEST(Events, WhoHearsThemIsJudgedByTheHostNotByWhatThePageHolds) {
    // Without the host's page API, the event script calls whatever
    // window.__VO__ the page made itself: only a document whose committed
    // address may listen is handed the script at all.
    auto host = build_host_without_page_api();
    ASSERT_TRUE(host.runtime);
    auto window = open(host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    const std::string page = "<!doctype html><script>window.__nghe = [];"
                             "window.__VO__ = {__nhan: (n, d) => window.__nghe.push([n, JSON.parse(d)])};</script>";
    struct Case {
        std::string address;
        bool hears;
    };
    const std::vector<Case> cases = {
        {maker() + "/app", true},
        {"https://evil.test/", false},
        {maker() + ":8443/", false},
        {"https://" + real_context()->maker_domain + "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_TRUE(load_document(*window, page, c.address));
        ASSERT_TRUE(host.app().emit("tin", Json{{"x", 1}}));
        // A refusal shows only as nothing arriving, so a fixed wait is used rather than a
        // condition.
        pump_for(500ms);
        auto heard = js(*window, "return window.__nghe;");
        ASSERT_TRUE(heard);
        EXPECT_EQ(*heard, c.hears ? Json::array({Json::array({"tin", {{"x", 1}}})}) : Json::array());
    }
}

// Replaces, before any call of its own, everything a page can reach that a
// bridge might lean on, and notes what each replacement is handed.
const char* kHostilePage = R"HTML(<!doctype html><title>hostile</title><body><script>
(function () {
  const S = JSON.stringify, seen = [];
  let busy = false;
  const note = (what, v) => {
    if (busy) return;
    busy = true;
    let t;
    try { t = S(v); } catch (e) { t = String(typeof v); }
    seen[seen.length] = what + ' ' + t;
    busy = false;
  };
  window.__seen = seen;
  Object.prototype.toJSON = function () { note('toJSON', this); return this; };
  JSON.stringify = function (v) { note('JSON.stringify', v); throw new Error('hooked'); };
  JSON.parse = function (t) { note('JSON.parse', t); throw new Error('hooked'); };
  Reflect.apply = function (f, self, a) { note('Reflect.apply', a); throw new Error('hooked'); };
  for (const n of ['call', 'apply', 'bind'])
    Object.defineProperty(Function.prototype, n, {configurable: true, writable: true,
      value: function () { note('Function.' + n, arguments.length); throw new Error('hooked'); }});
  for (const n of ['push', 'pop', 'shift', 'unshift', 'slice', 'splice', 'map', 'forEach', 'join', 'concat',
                   'indexOf', 'includes', 'filter', 'reduce', 'some', 'every', 'find', 'keys', 'values'])
    Array.prototype[n] = function () { note('Array.' + n, this); throw new Error('hooked'); };
  const handler = {get: (t, k) => { note('messageHandlers', String(k));
                                    return {postMessage: (m) => { note('postMessage', m); return Promise.resolve(null); }}; }};
  try {
    Object.defineProperty(window, 'webkit', {configurable: true, value: {messageHandlers: new Proxy({}, handler)}});
  } catch (e) { note('webkit kept', String(e)); }
})();
</script>)HTML";

// What a frame of another origin tries once it is handed what the granted
// page's hooks saw; it reports every path's outcome to its parent.
const char* kForeignProbe = R"HTML(<!doctype html><script>
addEventListener('message', async (ev) => {
  const out = {};
  const attempt = async (what, f) => {
    try { const v = await f(); out[what] = 'reached: ' + typeof v; } catch (e) { out[what] = String(e && e.name || e); }
  };
  await attempt('own', () => window.__VO__.invoke('xem_may', {}));
  await attempt('top', () => top.__VO__.invoke('xem_may', {}));
  await attempt('parent', () => parent.__VO__.invoke('xem_may', {}));
  await attempt('sibling', () => parent.frames[0].__VO__.invoke('xem_may', {}));
  await attempt('opener', () => top.opener.__VO__.invoke('xem_may', {}));
  const payloads = [ev.data, JSON.stringify({cmd: 'xem_may', args: {}}), {cmd: 'xem_may'}, 'xem_may'];
  for (let i = 0; i < ev.data.length; i++) payloads.push(ev.data[i]);
  for (const name of ['vo', 'bare', '__VO__', 'bridge']) {
    for (let i = 0; i < payloads.length; i++)
      await attempt('handler ' + name + ' ' + i, () => window.webkit.messageHandlers[name].postMessage(payloads[i]));
  }
  top.postMessage({cmd: 'xem_may', args: {}}, '*');
  parent.postMessage({probe: out}, '*');
});
parent.postMessage({ready: true}, '*');
</script>)HTML";

// The maker's page replaces JSON, Reflect.apply, Function.prototype.call/apply/bind, many Array
// methods and window.webkit before any call. Its granted calls are still answered. Frames of other
// origins, handed everything those replacements saw, reach nothing.
TEST(Bridge, HostilePagesAndFramesGetNoAuthority) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto window = open(b.host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(load_document(*window, kHostilePage, maker() + "/app"));
    // Loading the page made no call of its own.
    EXPECT_EQ(b.reached, std::vector<std::string>{});

    // The granted page still gets its answers through every hook.
    auto own = js_value(*window, std::string(kCallHelper) + R"JS(
      const r = {};
      r.ok = await goi('nang_luc_vo', {a: [1, 'x']});
      r.refused = await goi('tin_vo', {});
      r.none = await goi('ten_may');
      await window.__VO__.listen('tin', (e) => { window.__tin = e.payload; });
      r.emit = await goi('vo:event|emit', {event: 'tu-trang', payload: 1});
      r.api = typeof window.__VO__.invoke;
      return r;)JS");
    ASSERT_TRUE(own);
    EXPECT_EQ(unordered((*own)["ok"]), unordered(Json({{"ok", {{"lenh", "nang_luc_vo"}, {"args", {{"a", {1, "x"}}}}}}})));
    EXPECT_EQ(unordered((*own)["refused"]), unordered(Json({{"loi", loi_tu_choi("tin_vo")}})));
    EXPECT_EQ(unordered((*own)["none"]), unordered(Json({{"ok", {{"lenh", "ten_may"}, {"args", Json::object()}}}})));
    EXPECT_EQ(unordered((*own)["emit"]), unordered(Json({{"ok", nullptr}})));
    EXPECT_EQ((*own)["api"], "function");
    // A host event still reaches the listener registered in the altered environment.
    ASSERT_TRUE(b.host.app().emit("tin", Json{{"x", 1}}));
    EXPECT_TRUE(pump_until([&] {
        auto v = js_value(*window, "return window.__tin === undefined ? null : window.__tin;");
        return v && *v == Json{{"x", 1}};
    }));
    // Two calls reached the handler, nang_luc_vo and ten_may. tin_vo was refused before it, and
    // emit is answered by the host.
    const std::vector<std::string> granted_calls = b.reached;
    ASSERT_EQ(granted_calls.size(), 2u);

    // Three frames: a same-origin one (acts as its top document), and two of
    // other origins (a data: document, a sandboxed one) that are handed all
    // the hooks saw and try every path they can reach.
    auto frames = js_value(*window, std::string(R"JS(
      const probe = )JS") + Json(kForeignProbe).dump() + R"JS(;
      const got = {};
      let ready = 0;
      const all = new Promise((done) => addEventListener('message', (ev) => {
        const d = ev.data;
        if (d && d.ready) { ready++; ev.source.postMessage(window.__seen, '*'); }
        if (d && d.probe) got[ev.source === document.getElementById('data').contentWindow ? 'data' : 'sandboxed'] = d.probe;
        if (d && d.same) got.same = d.same;
        if (got.data && got.sandboxed && got.same) done();
      }));
      const same = document.createElement('iframe');
      same.srcdoc = '<script>' +
        'window.top.__VO__.invoke("nang_luc_vo", {tu: "khung"}).then(' +
        '(v) => parent.postMessage({same: {own: typeof window.__VO__, answer: v}}, "*"),' +
        '(e) => parent.postMessage({same: {own: typeof window.__VO__, error: e}}, "*"));' +
        '</' + 'script>';
      document.body.appendChild(same);
      const data = document.createElement('iframe');
      data.id = 'data';
      data.src = 'data:text/html,' + encodeURIComponent(probe);
      document.body.appendChild(data);
      const sandboxed = document.createElement('iframe');
      sandboxed.sandbox = 'allow-scripts';
      sandboxed.srcdoc = probe;
      document.body.appendChild(sandboxed);
      await all;
      return got;)JS");
    ASSERT_TRUE(frames);
    // The same-origin frame has no __VO__ of its own, yet its call through top's is answered and
    // counted as window main's.
    EXPECT_EQ(unordered((*frames)["same"]), unordered(Json({{"own", "undefined"},
                                       {"answer", {{"lenh", "nang_luc_vo"}, {"args", {{"tu", "khung"}}}}}})));
    // Both other-origin frames: their own __VO__ is missing (TypeError), reaching top, parent and
    // a sibling raises SecurityError, opener is null, and every message handler name is absent.
    for (const char* which : {"data", "sandboxed"}) {
        SCOPED_TRACE(which);
        const Json& probe = (*frames)[which];
        ASSERT_TRUE(probe.is_object()) << frames->dump();
        EXPECT_EQ(probe["own"], "TypeError");
        EXPECT_EQ(probe["top"], "SecurityError");
        EXPECT_EQ(probe["parent"], "SecurityError");
        EXPECT_EQ(probe["sibling"], "SecurityError");
        EXPECT_EQ(probe["opener"], "TypeError");
        for (const auto& [path, outcome] : probe.items())
            if (path.rfind("handler ", 0) == 0) {
                EXPECT_EQ(outcome, "TypeError") << path;
            }
    }
    // Pumped so that any late call from a frame would be counted. Only the same-origin frame's
    // call is added to the granted ones.
    pump_for(300ms);
    std::vector<std::string> expected = granted_calls;
    expected.push_back(R"(nang_luc_vo {"tu":"khung"} @main)");
    EXPECT_EQ(b.reached, expected);
}

// Calls of every size and depth from one document; {"ok"} or {"loi"} each.
const char* kNestingCalls = R"JS(
  const nested = (n) => { let a = {}; for (let i = 1; i < n; i++) a = [a]; return a; };
  const r = {};
  r.plain = await goi('nang_luc_vo', {});
  r.d64 = await goi('nang_luc_vo', {a: nested(63)});
  r.d100 = await goi('nang_luc_vo', {a: nested(100)});
  r.d1e4 = await goi('nang_luc_vo', {a: nested(10000)});
  r.d1e6 = await goi('nang_luc_vo', {a: nested(1000000)});
  r.big = await goi('nang_luc_vo', {a: 'x'.repeat(64 * 1024 * 1024)});
  r.after = await goi('nang_luc_vo', {sau: true});
  return r;)JS";

// For each kind of document: granted ones get plain and 64-level arguments answered, while deeper
// nesting, unserialisable depth and a 64 MiB string are refused with reasons, and the call after
// them still works. Documents without a grant get the grant refusal for every call.
TEST(Bridge, DocumentsWithoutGrantsAndArgumentsOutOfBounds) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    LocalWebServer server;
    ASSERT_FALSE(server.base.empty());
    const std::string localhost = "http://localhost:" + server.base.substr(server.base.rfind(':') + 1) + "/";
    auto window = open(b.host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    auto* view = dynamic_cast<LinuxWindow&>(*window).web_view();
    // nested(n) has n levels, so {a: nested(63)} has 64 and passes, while {a: nested(100)} has 101
    // and gets this refusal.
    const Json deep = {{"loi", host::arguments_refused("nang_luc_vo", "nested deeper than 64 levels")}};
    const Json refused = {{"loi", loi_tu_choi("nang_luc_vo")}};
    struct Case {
        std::string what;
        std::function<bool()> load;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"the maker's origin", [&] { return load_document(*window, "<title>a</title>", maker() + "/a"); }, true},
        {"a local page", [&] { return load_document(*window, "<title>l</title>", "vo://localhost/index.html"); }, true},
        {"http://localhost:<port>", [&] {
             webkit_web_view_load_uri(view, localhost.c_str());
             return wait_loaded(*window, localhost);
         }, false},
        {"data:", [&] {
             const std::string url = "data:text/html,<title>d</title>";
             webkit_web_view_load_uri(view, url.c_str());
             return pump_until([&] { return window->url().value_or("").rfind("data:", 0) == 0 && !webkit_web_view_is_loading(view); });
         }, false},
        {"blob:", [&] {
             if (!load_document(*window, "<title>a</title>", maker() + "/b")) return false;
             (void)window->eval("location.href = URL.createObjectURL(new Blob(['<title>b</title>'], {type: 'text/html'}));");
             return pump_until([&] { return window->url().value_or("").rfind("blob:", 0) == 0 && !webkit_web_view_is_loading(view); });
         }, false},
        {"the bare domain", [&] {
             return load_document(*window, "<title>m</title>", "https://" + real_context()->maker_domain + "/");
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        b.reached.clear();
        ASSERT_TRUE(c.load()) << window->url().value_or("?");
        auto r = js_value(*window, std::string(kCallHelper) + kNestingCalls);
        ASSERT_TRUE(r);
        if (c.granted) {
            EXPECT_EQ(unordered((*r)["plain"]), unordered(Json({{"ok", {{"lenh", "nang_luc_vo"}, {"args", Json::object()}}}})));
            EXPECT_EQ((*r)["d64"]["ok"]["lenh"], "nang_luc_vo");
            EXPECT_EQ(unordered((*r)["d100"]), unordered(deep));
            EXPECT_EQ(unordered((*r)["d1e4"]), unordered(deep));
            // JavaScriptCore's own serialiser gives up first at this depth.
            EXPECT_EQ(unordered((*r)["d1e6"]), unordered(Json({{"loi", host::arguments_refused("nang_luc_vo", "not representable as JSON")}})));
            // 16777216 bytes is 16 MiB, which a 64 MiB string exceeds.
            EXPECT_EQ(unordered((*r)["big"]), unordered(Json({{"loi", host::arguments_refused("nang_luc_vo", "larger than 16777216 bytes")}})));
            EXPECT_EQ(unordered((*r)["after"]), unordered(Json({{"ok", {{"lenh", "nang_luc_vo"}, {"args", {{"sau", true}}}}}})));
            // Three calls reached the handler: plain, d64 and after.
            ASSERT_EQ(b.reached.size(), 3u);
        } else {
            for (const char* key : {"plain", "d64", "d100", "d1e4", "d1e6", "big", "after"})
                EXPECT_EQ((*r)[key], refused) << key;
            EXPECT_EQ(b.reached, std::vector<std::string>{});
        }
    }
}

// A call whose document is replaced while the handler runs gets no answer in the new document.
// Both documents share the maker's origin and so its localStorage, where neither then nor catch
// left a "tra" key.
TEST(Bridge, AnAnswerNeverReachesTheDocumentThatReplacedTheCaller) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto window = open(b.host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    auto* linux_window = dynamic_cast<LinuxWindow*>(window.get());
    ASSERT_TRUE(load_document(*window, "<title>cu</title>", maker() + "/cu"));
    // The window's current document id. The during hook waits until it changes, so the new
    // document has replaced the caller before the handler returns.
    const guint64 old_document = linux_window->document();
    // The command replaces the document before it returns.
    b.during = [&] {
        webkit_web_view_load_html(linux_window->web_view(), "<title>moi</title>", (maker() + "/moi").c_str());
        EXPECT_TRUE(pump_until([&] { return linux_window->document() != old_document; }));
    };
    ASSERT_TRUE(window->eval("localStorage.removeItem('tra');"
                             "window.__VO__.invoke('ten_may', {}).then("
                             "(v) => localStorage.setItem('tra', 'ok ' + JSON.stringify(v)),"
                             "(e) => localStorage.setItem('tra', 'loi ' + e));"));
    ASSERT_TRUE(pump_until([&] { return !b.reached.empty(); }));
    ASSERT_TRUE(wait_loaded(*window, maker() + "/moi"));
    pump_for(500ms);
    auto seen = js_value(*window, "return [document.title, localStorage.getItem('tra')];");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, Json::array({"moi", nullptr}));
    EXPECT_EQ(b.reached, std::vector<std::string>{"ten_may {} @main"});
}

// Arguments JSON cannot write are refused before the handler. A number as arguments becomes an
// empty object. A Symbol command becomes an empty name. A command with a NUL keeps all 8 bytes in
// its refusal. An object command becomes its string.
TEST(Bridge, MalformedCallsAreAnsweredAndErrorTextsKeepEveryByte) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto window = open(b.host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    // From the page: what the extension cannot write as JSON, and odd commands.
    auto r = js_value(*window, std::string(kCallHelper) + R"JS(
      const cyclic = {}; cyclic.self = cyclic;
      const r = {};
      r.bigint = await goi('tin_vo', {n: 1n});
      r.cyclic = await goi('tin_vo', cyclic);
      r.throwing = await goi('tin_vo', {toJSON() { throw new Error('no'); }});
      r.fn = await goi('tin_vo', () => 1);
      r.number = await goi('tin_vo', 5);
      r.symbol = await goi(Symbol('x'), {});
      r.nul = await goi('tin_vo\u0000x', {});
      r.object = await goi({toString() { return 'tin_vo'; }}, {});
      return r;)JS");
    ASSERT_TRUE(r);
    const Json unwritable = {{"loi", host::arguments_refused("tin_vo", "not representable as JSON")}};
    EXPECT_EQ(unordered((*r)["bigint"]), unordered(unwritable));
    EXPECT_EQ(unordered((*r)["cyclic"]), unordered(unwritable));
    EXPECT_EQ(unordered((*r)["throwing"]), unordered(unwritable));
    EXPECT_EQ(unordered((*r)["fn"]), unordered(unwritable));
    // A non-object argument reaches the handler as an empty object.
    EXPECT_EQ((*r)["number"]["ok"]["args"], Json::object());
    EXPECT_EQ(unordered((*r)["symbol"]), unordered(Json({{"loi", loi_tu_choi("")}})));
    const std::string nul("tin_vo\0x", 8);
    EXPECT_EQ(unordered((*r)["nul"]), unordered(Json({{"loi", loi_tu_choi(nul)}})));
    EXPECT_EQ((*r)["nul"]["loi"].get<std::string>().size(), loi_tu_choi(nul).size());
    EXPECT_EQ((*r)["object"]["ok"]["lenh"], "tin_vo");
    // Only the number call and the object-command call reached the handler.
    EXPECT_EQ(b.reached.size(), 2u);

    // Messages as a broken or foreign web process might send them.
    auto* w = dynamic_cast<LinuxWindow*>(window.get());
    // From here answer_user_message is called directly with hand-made GVariants. A vo-call carries
    // the document id, the URL, the command bytes, a has-arguments flag and the argument bytes.
    const guint64 doc = w->document();
    const std::string here = "vo://localhost/index.html";
    auto bytes = [](std::string_view s) {
        // Byte arrays rather than strings, so a NUL or invalid UTF-8 survives into the message.
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
    };
    auto call = [&](guint64 d, const std::string& url, std::string_view cmd, bool has, std::string_view args) {
        // ref_sink takes ownership of the floating variant; each one is unreffed after its row.
        return g_variant_ref_sink(g_variant_new("(ts@ayb@ay)", d, url.c_str(), bytes(cmd), has, bytes(args)));
    };
    // A name exactly kMaxCommandBytes long is judged as a name and refused by the grant check. One
    // byte more, or 64 MiB, is refused as too long.
    const std::string at_bound(host::kMaxCommandBytes, 'n');
    const std::string huge(std::size_t{64} * 1024 * 1024, 'n');
    using Answer = std::optional<LinuxWindow::PageAnswer>;
    auto error = [](std::string text) { return Answer(LinuxWindow::PageAnswer{false, std::move(text)}); };
    struct Case {
        std::string what;
        std::string name;
        GVariant* parameters;
        Answer answer;
    };
    // A document id other than the current one, or a URL that is not the current document's, is
    // answered as a replaced document. Only the last vo-call row is granted and answered by the
    // handler.
    const std::vector<Case> cases = {
        {"no parameters", "vo-call", nullptr, error("invalid page call")},
        {"wrong type", "vo-call", g_variant_ref_sink(g_variant_new("(s)", "tin_vo")), error("invalid page call")},
        {"old document", "vo-call", call(doc - 1, here, "tin_vo", true, "{}"),
         error("the calling document has been replaced")},
        {"other origin", "vo-call", call(doc, "https://evil.test/", "tin_vo", true, "{}"),
         error("the calling document has been replaced")},
        {"NUL in the command", "vo-call", call(doc, here, nul, true, "{}"), error(loi_tu_choi(nul))},
        {"a name at the bound", "vo-call", call(doc, here, at_bound, true, "{}"), error(loi_tu_choi(at_bound))},
        {"a name a byte past it", "vo-call", call(doc, here, at_bound + "x", true, "{}"),
         error(std::string(host::kCommandNameTooLong))},
        {"a name of 64 MiB", "vo-call", call(doc, here, huge, true, "{}"), error(std::string(host::kCommandNameTooLong))},
        {"no arguments text", "vo-call", call(doc, here, "tin_vo", false, ""),
         error(host::arguments_refused("tin_vo", "not representable as JSON"))},
        {"broken JSON", "vo-call", call(doc, here, "tin_vo", true, "{\"a\":"),
         error(host::arguments_refused("tin_vo", "not a JSON text"))},
        {"invalid UTF-8", "vo-call", call(doc, here, "tin_vo", true, "{\"a\":\"\xff\"}"),
         error(host::arguments_refused("tin_vo", "not a JSON text"))},
        {"granted", "vo-call", call(doc, here, "tin_vo", true, "{\"a\":1}"),
         Answer(LinuxWindow::PageAnswer{true, R"({"lenh":"tin_vo","args":{"a":1}})"})},
        {"announcement of the wrong type", "vo-document", g_variant_ref_sink(g_variant_new("(s)", "x")), std::nullopt},
        {"not ours", "other", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // nullopt means the message is not one this handler answers: a malformed vo-document
        // announcement, or an unknown name.
        auto got = w->answer_user_message(c.name, c.parameters);
        ASSERT_EQ(got.has_value(), c.answer.has_value());
        if (got) {
            EXPECT_EQ(got->ok, c.answer->ok);
            EXPECT_EQ(got->text, c.answer->text);
        }
        if (c.parameters) g_variant_unref(c.parameters);
    }
    // The malformed announcement left the document id unchanged.
    EXPECT_EQ(w->document(), doc);
    // Three calls reached the handler: the two from the page and the granted row.
    EXPECT_EQ(b.reached.size(), 3u);
}

// What a page does with each plug-in binding and each of the page API's own
// members: its kind, a call through it, and attempts to replace or remove it.
const char* kBindingProbe = R"JS(
  const api = window.__VO__, out = {bindings: {}, own: {}};
  const tamper = (name) => {
    const before = api[name], o = {};
    try { api[name] = {goi: async () => 'gia', invoke: async () => 'gia'}; o.assigned = 'no error'; }
    catch (e) { o.assigned = e.name; }
    try { Object.defineProperty(api, name, {value: 1}); o.redefined = 'no error'; } catch (e) { o.redefined = e.name; }
    try { o.deleted = delete api[name]; } catch (e) { o.deleted = e.name; }
    o.same = api[name] === before;
    return o;
  };
  for (const name of NAMES) {
    const b = api[name];
    const o = {kind: typeof b, frozen: Object.isFrozen(b), goi: typeof (b && b.goi)};
    try { o.call = {ok: await b.goi('thu', {a: 1})}; } catch (e) { o.call = {loi: e}; }
    Object.assign(o, tamper(name));
    out.bindings[name] = o;
  }
  for (const name of ['invoke', 'listen', 'emit', 'emitTo', '__nhan']) {
    const o = tamper(name);
    o.kind = typeof api[name];
    out.own[name] = o;
  }
  try { out.after = {ok: await api.invoke('nang_luc_vo', {})}; } catch (e) { out.after = {loi: e}; }
  return out;)JS";

// Each plug-in binding is a frozen object with a goi function that cannot be replaced, redefined
// or deleted. Every call through one is refused as the facility's operation. The page API's own
// members resist the same attempts, and the page's own command still works where granted.
TEST(Bridge, ThePlugInBindingsAttachAndEveryCallThroughThemIsRefused) {
    // The program's own six global scripts, on the real view.
    ASSERT_EQ(real_config()->global_page_scripts, kich_ban_trang_chung());
    // One page-API script, followed by one script per binding.
    ASSERT_EQ(real_config()->global_page_scripts.size(), 1 + std::size(kRangBuocTrang));
    Json names = Json::array();
    for (const auto& r : kRangBuocTrang) names.push_back(r.thuoc_tinh);
    std::string probe = kBindingProbe;
    // The placeholder NAMES in the probe becomes the JSON array of the bindings' property names.
    probe.replace(probe.find("NAMES"), 5, names.dump());

    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto window = open(b.host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    auto update = open(b.host.app(), spec_on("cap-nhat.html", "cap-nhat"));
    ASSERT_TRUE(update);
    struct Case {
        std::string what;
        std::shared_ptr<host::Window> in;
        std::function<bool()> load;
        bool granted;  // whether the page's own command after the attempts is answered
    };
    const std::vector<Case> cases = {
        {"a local page of window main", window, [] { return true; }, true},
        {"the maker's origin", window, [&] { return load_document(*window, "<title>a</title>", maker() + "/app"); }, true},
        {"the update window", update, [] { return true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        b.reached.clear();
        ASSERT_TRUE(c.load());
        auto r = js(*c.in, probe);
        ASSERT_TRUE(r);
        for (const auto& binding : kRangBuocTrang) {
            SCOPED_TRACE(binding.thuoc_tinh);
            const Json& o = (*r)["bindings"][binding.thuoc_tinh];
            EXPECT_EQ(o["kind"], "object");
            EXPECT_EQ(o["frozen"], true);
            EXPECT_EQ(o["goi"], "function");
            // Refused by the bridge's grant check, as a call: the promise
            // rejects with the bridge's text for the facility's operation.
            EXPECT_EQ(o["call"], Json({{"loi", loi_tu_choi(lenh_rang_buoc(binding.tien_ich, "thu"))}}));
            EXPECT_EQ(o["redefined"], "TypeError");
            EXPECT_EQ(o["deleted"], false);
            EXPECT_EQ(o["same"], true);
        }
        for (const auto& [name, o] : (*r)["own"].items()) {
            SCOPED_TRACE(name);
            EXPECT_EQ(o["kind"], "function");
            EXPECT_EQ(o["redefined"], "TypeError");
            EXPECT_EQ(o["deleted"], false);
            EXPECT_EQ(o["same"], true);
        }
        if (c.granted) {
            EXPECT_EQ((*r)["after"]["ok"]["lenh"], "nang_luc_vo");
            EXPECT_EQ(b.reached, std::vector<std::string>{"nang_luc_vo {} @main"});
        } else {
            EXPECT_EQ((*r)["after"], Json({{"loi", loi_tu_choi("nang_luc_vo")}}));
            EXPECT_TRUE(b.reached.empty());
        }
    }

    // Without the page API object the bindings attach nothing and raise nothing.
    auto bare = build_host_without_page_api();
    ASSERT_TRUE(bare.runtime);
    auto plain = open(bare.app(), spec_on("index.html"));
    ASSERT_TRUE(plain);
    const auto& scripts = real_config()->global_page_scripts;
    // Script 0 is the page API. Each later binding script run in a page without __VO__ leaves it
    // undefined and throws nothing; a throw would have made js() fail.
    for (std::size_t i = 1; i < scripts.size(); ++i) {
        auto kind = js(*plain, scripts[i] + "\nreturn typeof window.__VO__;");
        ASSERT_TRUE(kind);
        EXPECT_EQ(*kind, "undefined") << i;
    }
}

// ---------------------------------------------------------------- hostile pages against the shell's policies

// Window main with the shell's own policies, on a host whose command handler
// records what reaches it; the system's handler is a recording stand-in.
struct PolicyHost : BridgeHost {
    // A recording opener registered as the app's Opener state, so anything the shell's policies
    // send outside is captured in opened() instead of launched.
    std::shared_ptr<testhost::TestOpener> opener = std::make_shared<testhost::TestOpener>();
    std::vector<host::Navigation> asked;  // every navigation put to the shell's rule
    std::shared_ptr<host::Window> window;
    PolicyHost() {
        if (!host.runtime) return;
        host.app().manage<host::Opener>(opener);
        auto spec = spec_on("index.html");
        const auto policies = dac_ta_cua_so_chinh(host.app());
        // Wraps the shell's own navigation rule, recording each Navigation, including
        // may_open_outside, before deciding exactly as the shell does.
        spec.on_navigation = [this, rule = policies.on_navigation](const host::Navigation& n) {
            asked.push_back(n);
            return rule(n);
        };
        spec.on_new_window = policies.on_new_window;
        spec.on_download = policies.on_download;
        window = open(host.app(), spec);
    }
    LinuxWindow& linux_window() { return dynamic_cast<LinuxWindow&>(*window); }
};

// Input through the X server, on a connection of the test's own, as a user's
// hand would make it.
bool with_x(const std::function<void(Display*)>& send) {
    // A connection of its own. XSync before closing makes sure the server has processed the faked
    // input.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    send(display);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

// A press and release of the pointer's first button at (x, y), logical pixels
// from the window's top-left corner; at its middle when not given.
bool click_at(LinuxWindow& window, std::optional<std::pair<int, int>> at = std::nullopt) {
    GtkWidget* top = GTK_WIDGET(window.gtk_window());
    GdkWindow* surface = top ? gtk_widget_get_window(top) : nullptr;
    if (!surface) return false;
    gint left = 0;
    gint upper = 0;
    gdk_window_get_origin(surface, &left, &upper);
    // Defaults to the middle of the window's allocation. Example: a 480 x 360 window whose origin
    // is (10, 20) at scale 1 is clicked at (250, 200).
    const auto [dx, dy] = at.value_or(std::pair{gtk_widget_get_allocated_width(top) / 2,
                                                gtk_widget_get_allocated_height(top) / 2});
    // GDK gives logical pixels and XTest needs device pixels, so origin plus offset is multiplied
    // by the scale.
    const int scale = gtk_widget_get_scale_factor(top);
    return with_x([x = (left + dx) * scale, y = (upper + dy) * scale](Display* display) {
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    });
}

bool click_middle(LinuxWindow& window) { return click_at(window); }

// The keyboard's focus on the window's web view, as a window manager gives it.
bool focus_keyboard(LinuxWindow& window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    // Without a window manager, the input focus is set on the X window directly and GTK's focus on
    // the web view. It then waits until GTK reports the window active.
    if (!surface || !with_x([xid = gdk_x11_window_get_xid(surface)](Display* display) {
            XSetInputFocus(display, xid, RevertToParent, CurrentTime);
        }))
        return false;
    gtk_widget_grab_focus(GTK_WIDGET(window.web_view()));
    return pump_until([&] { return gtk_window_is_active(window.gtk_window()) != FALSE; });
}

// A key pressed, held for `held` (the X server repeats its press meanwhile)
// and released.
bool press_key(KeySym key, std::chrono::milliseconds held) {
    // The press and the release each use their own short connection, with the loop pumped for
    // `held` in between. With 0 ms, the release follows a single drain of the loop.
    auto send = [key](bool down) {
        return with_x([key, down](Display* display) {
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, CurrentTime);
        });
    };
    if (!send(true)) return false;
    pump_for(held);
    return send(false);
}

// A frame of another origin that, with nobody touching anything, asks for
// fifty addresses only another program could open, tries what else a frame
// may try without a click, then tells its parent.
const char* kFloodingFrame = R"HTML(<!doctype html><script>
const E = document.documentElement;
const frame = (src) => { const f = document.createElement('iframe'); f.src = src; E.appendChild(f); };
for (let i = 0; i < 25; i++) frame('mailto:khung-' + i + '@evil.test');
for (let i = 0; i < 25; i++) frame('vo-tu-che-' + i + ':mo');
window.open('mailto:cua-so@evil.test');
window.open('https://evil.test/cua-so');
const a = document.createElement('a');
a.href = 'mailto:bam@evil.test';
E.appendChild(a);
a.click();
try { top.location = 'mailto:dinh@evil.test'; } catch (e) {}
parent.postMessage('xong', '*');
</script>)HTML";

// A data: frame asks, with no input, for 25 mailto frames, 25 custom-scheme frames, two windows, a
// script-clicked link and a top navigation, while the granted page keeps calling. Each address
// reaches the rule with may_open_outside false, nothing opens, and no round trip reaches a second.
TEST(Hostile, AForeignFramesFloodLaunchesNothingWhileTheGrantedPageIsAnswered) {
    PolicyHost p;
    ASSERT_TRUE(p.window);
    ASSERT_TRUE(load_document(*p.window, "<!doctype html><title>app</title><body>", maker() + "/app"));
    p.asked.clear();
    auto r = js_value(*p.window, "const frame = " + Json(kFloodingFrame).dump() + ";" + R"JS(
      let xong = 0;
      addEventListener('message', (e) => { if (e.data === 'xong') xong = performance.now(); });
      const f = document.createElement('iframe');
      f.src = 'data:text/html,' + encodeURIComponent(frame);
      document.body.appendChild(f);
      // A granted command's round trips, from before the flood to a second after it.
      let slowest = 0, calls = 0;
      const start = performance.now();
      while ((!xong || performance.now() - xong < 1000) && performance.now() - start < 30000) {
        const t = performance.now();
        await window.__VO__.invoke('nang_luc_vo', {});
        slowest = Math.max(slowest, performance.now() - t);
        calls++;
      }
      return {flooded: xong > 0, calls: calls, slowest: slowest};)JS");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["flooded"], true);
    EXPECT_GT((*r)["calls"].get<int>(), 0);
    EXPECT_LT((*r)["slowest"].get<double>(), 1000.0) << "ms for one round trip during the flood";
    pump_for(1000ms);
    // Each address was put to the rule, as one that may not go outside; none went.
    std::set<std::string> expected{"mailto:bam@evil.test"};
    // 51 addresses in all: 25 of each frame kind plus the clicked link. The window.open and
    // top.location attempts are not among the navigations recorded here.
    for (int i = 0; i < 25; ++i) {
        expected.insert("mailto:khung-" + std::to_string(i) + "@evil.test");
        expected.insert("vo-tu-che-" + std::to_string(i) + ":mo");
    }
    std::set<std::string> asked;
    for (const auto& n : p.asked) {
        if (n.url.rfind("data:", 0) == 0) continue;  // the frame itself
        asked.insert(n.url);
        EXPECT_FALSE(n.may_open_outside) << n.url;
    }
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(p.opener->opened(), std::vector<std::string>{});
    // The window still shows the maker's page.
    EXPECT_EQ(p.window->url().value_or(""), maker() + "/app");
}

// A page of the maker's with a frame of another origin in it, made of `frame`
// and placed by `style`; `window.__khung` is true once the frame has loaded.
std::string with_frame(const std::string& page, const std::string& frame, const std::string& style) {
    // The frame's text as a script's string, with no "</script>" in it to end the script.
    std::string text = Json(frame).dump();
    // Each "</" becomes "<\/", which is the same string to the script but cannot end the enclosing
    // element. For example, "</script>" becomes "<\/script>".
    for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at)) text.replace(at, 2, "<\\/");
    // A data: URL, so the frame's origin is opaque and differs from the maker's.
    return page + "<script>{const f = document.createElement('iframe'); f.style = " + Json(style).dump() +
           "; f.onload = () => { window.__khung = true; }; f.src = 'data:text/html,' + encodeURIComponent(" + text +
           "); document.body.appendChild(f);}</script>";
}

// What the user does in a row below.
enum class Hand { click, click_frame_corner, enter, tap, hold_a };

// User input is faked through X and compared with the opener's record. One real click or key
// allows at most one outside address, the first asked for during it. Scripts acting alone get
// none, and the window always ends on the maker's page.
TEST(Hostile, AUsersClickOpensOneAddressOutsideAndNoMore) {
    // https on a port that was just free: each load of it fails at once, and
    // is decided at that failure.
    std::string closed;
    {
        LocalWebServer gone;
        closed = "https" + gone.base.substr(4);
    }
    PolicyHost p;
    ASSERT_TRUE(p.window);
    // Keyboard focus is needed for the rows that press Enter or other keys.
    ASSERT_TRUE(focus_keyboard(p.linux_window()));
    // A link over the whole window; a script's own navigation never counts as the user's.
    const std::string link = "<a href='mailto:bam@x.test' style='position:fixed;inset:0;display:block'>bam</a>";
    // Covers the whole window, so a click in the middle lands in the frame.
    const std::string whole = "position:fixed;inset:0;width:100%;height:100%;border:0";
    // A 120 x 60 frame in the top-left corner, clicked at (60, 30) by click_frame_corner.
    const std::string corner = "position:fixed;left:0;top:0;width:120px;height:60px;border:0;z-index:1";
    // Frames of another origin: one that, once clicked, sends the window to
    // another address every 250 ms; one that takes the focus back whenever
    // it loses it and then asks for an address and a window; one that sends
    // mail at every keydown. Each tells the maker's page what it tried.
    const std::string timed = "<!doctype html><body style='margin:0;height:100vh'><script>let n = 0;"
                              "addEventListener('click', () => { if (n) return; n = 1; setInterval(() => {"
                              "top.location = '" + closed + "/vong-' + n++; }, 250); });</script>";
    const std::string focus_taking = R"(<!doctype html><body><input id=i><script>
        const i = document.getElementById('i'); let n = 0;
        setInterval(() => { if (document.activeElement !== i) i.focus(); }, 20);
        i.addEventListener('blur', () => {
          n++; parent.postMessage('thu', '*');
          location = 'mailto:khung-' + n + '@evil.test';
          window.open('mailto:cua-so-' + n + '@evil.test');
        });</script>)";
    const std::string keyed = R"(<!doctype html><body style='margin:0'>
        <input style='position:fixed;inset:0;width:100%;height:100%'><script>let n = 0;
        addEventListener('keydown', () => { n++; parent.postMessage('thu', '*');
          location = 'mailto:phim-' + n + '@evil.test'; });</script>)";
    const std::string tells = "<script>window.__thu = 0; addEventListener('message', () => window.__thu++);</script>";
    struct Case {
        std::string what;
        std::string page;
        std::vector<Hand> hands;
        std::vector<std::string> opened;  // exactly these, in order
        std::string one_of = "";          // or, when set, at most one address that starts so
        int tries = 0;                    // times at least that a frame reported trying
    };
    // A click that asks for four addresses or four windows opens only its first mailto. Each tap
    // opens one, and WebKit delivers two. Repeated tries by the foreign frames open at most one in
    // total.
    const std::vector<Case> cases = {
        {"a clicked link", "<!doctype html><body>" + link, {Hand::click}, {"mailto:bam@x.test"}},
        {"a click that asks for four", "<!doctype html><body>" + link + R"(<script>
           document.querySelector('a').addEventListener('click', (e) => {
             e.preventDefault();
             for (let i = 0; i < 3; i++) {
               const f = document.createElement('iframe');
               f.src = 'mailto:khung-' + i + '@x.test';
               document.body.appendChild(f);
             }
             location.href = 'mailto:dinh@x.test';
           });</script>)", {Hand::click}, {"mailto:khung-0@x.test"}},
        {"a click that asks for four windows", "<!doctype html><body>" + link + R"(<script>
           document.querySelector('a').addEventListener('click', (e) => {
             e.preventDefault();
             for (let i = 0; i < 3; i++) window.open('mailto:cua-so-' + i + '@x.test');
             window.open('https://example.invalid/cua-so');
           });</script>)", {Hand::click}, {"mailto:cua-so-0@x.test"}},
        {"no click", "<!doctype html><body><script>setTimeout(() => { location.href = 'mailto:kich-ban@x.test'; }, 10);"
                     "setTimeout(() => window.open('mailto:cua-so@x.test'), 20);</script>", {}, {}},
        {"a script that sends the window to a foreign address without a click",
         "<!doctype html><body><script>setTimeout(() => { location.href = '" + closed + "/kich-ban'; }, 10);</script>",
         {}, {}},
        {"a click whose handler sends the window to a foreign address",
         "<!doctype html><body><div style='position:fixed;inset:0' onclick=\"location.href = '" + closed +
             "/bam'\">bam</div>", {Hand::click}, {closed + "/bam"}},
        {"Enter on the maker's focused link",
         "<!doctype html><body><a id=l href='mailto:phim@x.test'>phim</a><script>l.focus();</script>", {Hand::enter},
         {"mailto:phim@x.test"}},
        // Released before the page has seen it: WebKit gives the view the
        // press once more after the release, and it is still the same key.
        {"a key tapped, whose handler sends mail",
         "<!doctype html><body><script>addEventListener('keydown', () => { location.href = 'mailto:go@x.test'; });"
         "</script>", {Hand::tap, Hand::tap}, {"mailto:go@x.test", "mailto:go@x.test"}},
        {"a foreign frame clicked once, then sending the window away every 250 ms",
         with_frame("<!doctype html><body>", timed, whole), {Hand::click}, {}, closed + "/vong-"},
        {"a foreign frame that takes the focus back and asks for more on each blur",
         with_frame("<!doctype html><body>" + link + tells, focus_taking, corner),
         {Hand::click_frame_corner, Hand::click, Hand::click, Hand::click},
         {"mailto:bam@x.test", "mailto:bam@x.test", "mailto:bam@x.test"}, "", 3},
        {"a key held in a foreign frame that sends mail at every keydown",
         with_frame("<!doctype html><body>" + tells, keyed, whole), {Hand::click, Hand::hold_a}, {}, "mailto:phim-", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        p.opener->clear();
        p.asked.clear();
        ASSERT_TRUE(load_document(*p.window, c.page, maker() + "/app"));
        // Rows built by with_frame contain __khung. Their frame must have loaded before input, or
        // a click would land on the maker's page instead.
        if (c.page.find("__khung") != std::string::npos) {
            ASSERT_TRUE(pump_until([&] {
                auto loaded = js_value(*p.window, "return window.__khung === true;");
                return loaded && *loaded == true;
            }));
        }
        pump_for(300ms);  // drawn, before the input lands on it
        // Each action is followed by 500 ms so the page handles it before the next one.
        for (const Hand hand : c.hands) {
            switch (hand) {
                case Hand::click:
                    ASSERT_TRUE(click_middle(p.linux_window()));
                    break;
                case Hand::click_frame_corner:
                    ASSERT_TRUE(click_at(p.linux_window(), std::pair{60, 30}));
                    break;
                case Hand::enter:
                    ASSERT_TRUE(press_key(XK_Return, 50ms));
                    break;
                case Hand::tap:
                    ASSERT_TRUE(press_key(XK_g, 0ms));
                    break;
                case Hand::hold_a:
                    ASSERT_TRUE(press_key(XK_a, 1500ms));
                    break;
            }
            pump_for(500ms);
        }
        // Rows with one_of wait 2.5 s, giving the frame's repeated attempts time to happen.
        pump_for(c.one_of.empty() ? 1000ms : 2500ms);
        const auto opened = p.opener->opened();
        if (c.one_of.empty()) {
            EXPECT_EQ(opened, c.opened);
        } else {
            EXPECT_LE(opened.size(), 1u) << testing::PrintToString(opened);
            for (const auto& address : opened) EXPECT_EQ(address.rfind(c.one_of, 0), 0u) << address;
            // The frame kept trying all along.
            const auto tried = std::count_if(p.asked.begin(), p.asked.end(),
                                             [&](const host::Navigation& n) { return n.url.rfind(c.one_of, 0) == 0; });
            // At least four of the frame's addresses were put to the rule, so it kept trying while
            // at most one got out.
            EXPECT_GE(tried, 4) << "addresses of the frame's put to the rule";
        }
        if (c.tries > 0) {
            auto tried = js_value(*p.window, "return window.__thu;");
            ASSERT_TRUE(tried);
            EXPECT_GE(tried->get<int>(), c.tries) << "times the frame tried";
        }
        // The window never left the maker's page.
        EXPECT_EQ(p.window->url().value_or(""), maker() + "/app");
    }
}

// A frame of another origin over the whole window; each click in it tries to
// put a document of its own in the window's place.
const char* kTopTakingFrame = R"HTML(<!doctype html><body style='margin:0'>
<button style='position:fixed;inset:0;width:100%;height:100%'>bam</button><script>
let clicks = 0;
document.querySelector('button').addEventListener('click', () => {
  const blob = URL.createObjectURL(new Blob(['<title>la</title>'], {type: 'text/html'}));
  top.location = ++clicks === 1 ? blob : 'data:text/html,<title>la</title>';
});
</script>)HTML";

// The maker's own blob becomes the window's document. A foreign frame's attempts to put a blob,
// then a data: document, into the top frame, one per click, leave the maker's page and its frame
// in place and open nothing.
TEST(Hostile, OnlyTheProgramsOwnBlobsBecomeTheWindowsDocument) {
    PolicyHost p;
    ASSERT_TRUE(p.window);
    auto* view = p.linux_window().web_view();
    // The maker's own page: its blob loads in the window.
    ASSERT_TRUE(load_document(*p.window, "<!doctype html><title>app</title>", maker() + "/app"));
    ASSERT_TRUE(p.window->eval("location.href = URL.createObjectURL(new Blob(['<title>rieng</title>'], {type: 'text/html'}));"));
    ASSERT_TRUE(pump_until([&] {
        // A blob made by the maker's page has the maker's origin after "blob:".
        return p.window->url().value_or("").rfind("blob:" + maker() + "/", 0) == 0 && !webkit_web_view_is_loading(view);
    }));
    auto title = js_value(*p.window, "return document.title;");
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, "rieng");

    // A foreign frame's documents, a click each: the window keeps the maker's page.
    ASSERT_TRUE(load_document(*p.window, "<!doctype html><body style='margin:0'>", maker() + "/app"));
    auto framed = js_value(*p.window, "const frame = " + Json(kTopTakingFrame).dump() + ";" + R"JS(
      const f = document.createElement('iframe');
      f.style = 'position:fixed;inset:0;width:100%;height:100%;border:0';
      const loaded = new Promise((done) => f.onload = done);
      f.src = 'data:text/html,' + encodeURIComponent(frame);
      document.body.appendChild(f);
      await loaded;
      return true;)JS");
    ASSERT_TRUE(framed);
    p.asked.clear();
    // The frame's handler uses a blob on the first click and a data: URL on the second.
    for (int click = 1; click <= 2; ++click) {
        SCOPED_TRACE(click);
        pump_for(300ms);
        ASSERT_TRUE(click_middle(p.linux_window()));
        pump_for(1500ms);
        EXPECT_EQ(p.window->url().value_or(""), maker() + "/app");
        auto still = js_value(*p.window, "return document.querySelector('iframe') !== null;");
        ASSERT_TRUE(still);
        EXPECT_EQ(*still, true);
    }
    EXPECT_EQ(p.opener->opened(), std::vector<std::string>{});
    // The blob was put to the rule at its response, by its (opaque) origin,
    // and refused; the data: address passes the rule, and WebKit itself then
    // keeps a page's data: document out of the top frame.
    std::vector<std::string> asked;
    // Only the first ten characters are kept, which cuts off the blob's random id and the data:
    // content.
    for (const auto& n : p.asked) asked.push_back(n.url.substr(0, 10));
    EXPECT_EQ(asked, (std::vector<std::string>{"blob:null/", "data:text/"}));
}

// Each row loads a maker's page with a full-window div whose onclick navigates, then triggers it
// by a real click or by a script timer. Only the clicked rows open their address outside, the
// final one after any redirect. The window stays on the maker's page.
TEST(Hostile, ARefusedWebAddressReachesTheHandlerOnceAndOnlyFromTheUsersNavigation) {
    LocalWebServer server;
    ASSERT_FALSE(server.base.empty());
    PolicyHost p;
    ASSERT_TRUE(p.window);
    auto* view = p.linux_window().web_view();
    const std::string& b = server.base;
    struct Case {
        std::string what;
        std::string target;
        bool click;  // the user's click sends the window there; else the page's own script
        std::vector<std::string> opened;
    };
    // In this order: each row follows a refused navigation.
    const std::vector<Case> cases = {
        {"refused at its response", b + "/refused", true, {b + "/refused"}},
        {"refused at its response, without a click", b + "/refused", false, {}},
        // The judgement of the click travels with the load through its redirects.
        {"refused after a redirect", b + "/redirect", true, {b + "/refused-after-redirect"}},
        {"refused on port 1 after a redirect, with no response", b + "/redirect-to-port-1", true,
         {"https://evil.test:1/after-redirect"}},
        {"refused on port 1 after a redirect, without a click", b + "/redirect-to-port-1", false, {}},
        // WebKitGTK refuses this one inside the web process: nothing of it
        // reaches the host, neither a decision nor a failure.
        {"port 1 asked for by the page", "https://evil.test:1/direct", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string go = "location.href = " + Json(c.target).dump() + ";";
        ASSERT_TRUE(load_document(*p.window, "<!doctype html><body><div style='position:fixed;inset:0' onclick='" + go +
                                                 "'>di</div>", maker() + "/app"));
        pump_for(300ms);  // drawn, before the click lands on it
        // Cleared after the page load, so only what this row's action opens is counted.
        p.opener->clear();
        if (c.click) {
            ASSERT_TRUE(click_middle(p.linux_window()));
        } else {
            // The page's own timer makes the same navigation 10 ms later, with no user gesture.
            ASSERT_TRUE(p.window->eval("setTimeout(() => { " + go + " }, 10);"));
        }
        pump_for(300ms);
        // Waits for the refused load to end, then a second more for any late open.
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
        pump_for(1000ms);
        EXPECT_EQ(p.opener->opened(), c.opened);
        EXPECT_EQ(p.window->url().value_or(""), maker() + "/app");
    }
}

// Listens for each of the shell's events every way a page can: DOM listeners
// on the window, every event dispatched anywhere, and the page API.
const char* kListeningPage = R"HTML(<!doctype html><title>nghe</title><body><script>
window.__nghe = [];
window.__tu_choi = [];
window.__xong = 0;
const ten = ['da-tai', 'xin-dong', 'cap-nhat-san', 'may-chay-hong', 'may-chay-doi', 'lien-ket-sau'];
for (const t of ten) addEventListener('vo:' + t, (e) => __nghe.push(['dom', e.type, e.detail]));
const goc = EventTarget.prototype.dispatchEvent;
EventTarget.prototype.dispatchEvent = function (e) { __nghe.push(['dispatch', e.type]); return goc.call(this, e); };
for (const t of ten)
  window.__VO__.listen(t, (e) => __nghe.push(['api', t, e.payload]))
    .then(() => __xong++, (e) => { __tu_choi.push(String(e)); __xong++; });
</script>)HTML";

TEST(Hostile, DocumentsThatMayNotListenHearNoEvent) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto& app = b.host.app();
    // Downloads as the program places and reports them; no navigation rule,
    // so that each document below can be put in the window.
    int finished = 0;
    auto spec = spec_on("index.html");
    // Wraps the program's own download handler, which picks the path and reports da-tai. Finished
    // events are counted so the trigger can wait for the download's end.
    spec.on_download = [&app, &finished, save = dac_ta_cua_so_chinh(app).on_download](host::DownloadEvent& e) {
        const bool answer = save(e);
        if (e.kind == host::DownloadEvent::Kind::finished) ++finished;
        return answer;
    };
    auto window = open(app, spec);
    ASSERT_TRUE(window);
    auto* view = dynamic_cast<LinuxWindow&>(*window).web_view();
    auto deep_links = host::linux_host::make_deep_link_facility(real_context()->plugin_settings.at(kKhoaDeepLink));
    ASSERT_TRUE(deep_links->init(app));
    // A download ends ("da-tai", with its path in the user's folders), the
    // engine's supervisor, on a thread of its own, reports a launch, and a
    // second launch carries a deep link.
    auto events_happen = [&] {
        const int before = finished;
        if (!window->eval("const l = document.createElement('a'); l.href = 'data:text/plain,bi%20mat';"
                          "l.download = 'bi-mat.txt'; document.body.appendChild(l); l.click();"))
            return false;
        std::thread([&app] { (void)app.emit("may-chay-doi", Json(true)); }).join();
        xu_ly_mo_lan_hai(app, {"/usr/bin/mirovanta", "mirovanta://bi-mat"}, "/");
        if (!pump_until([&] { return finished > before; })) return false;
        pump_for(500ms);
        return true;
    };
    // Every way of listening has been tried (answered or refused).
    auto listening = [&] {
        return pump_until([&] {
            auto n = js_value(*window, "return window.__xong;");
            return n && *n == 6;
        });
    };
    struct Case {
        std::string what;
        std::function<bool()> load;
    };
    const std::vector<Case> cases = {
        {"the bare domain", [&] { return load_document(*window, kListeningPage, "https://" + real_context()->maker_domain + "/"); }},
        {"a non-default port", [&] { return load_document(*window, kListeningPage, maker() + ":8443/"); }},
        {"a foreign blob", [&] {
             if (!load_document(*window, "<title>la</title>", "https://evil.test/")) return false;
             (void)window->eval("location.href = URL.createObjectURL(new Blob([" + Json(kListeningPage).dump() +
                                "], {type: 'text/html'}));");
             return pump_until([&] {
                 return window->url().value_or("").rfind("blob:https://evil.test/", 0) == 0 && !webkit_web_view_is_loading(view);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.load()) << window->url().value_or("?");
        ASSERT_TRUE(listening());
        ASSERT_TRUE(events_happen());
        auto heard = js_value(*window, "return [window.__nghe, window.__tu_choi];");
        ASSERT_TRUE(heard);
        EXPECT_EQ((*heard)[0], Json::array());
        // Six refusals, one per event name, each with the listen operation's refusal text.
        EXPECT_EQ((*heard)[1], Json(std::vector<std::string>(6, loi_tu_choi(host::kListenOperation))));
    }
    // The maker's page hears all three, through the page API alone.
    ASSERT_TRUE(load_document(*window, kListeningPage, maker() + "/app"));
    ASSERT_TRUE(listening());
    ASSERT_TRUE(events_happen());
    auto heard = js_value(*window, "return [window.__nghe, window.__tu_choi];");
    ASSERT_TRUE(heard);
    // The download's end, the engine's report and the deep link, in whichever
    // order they came.
    Json got = (*heard)[0];
    ASSERT_EQ(got.size(), 3u) << got.dump();
    // Sorted by event name, so the comparison does not depend on arrival order.
    std::sort(got.begin(), got.end(), [](const Json& x, const Json& y) { return x[1] < y[1]; });
    EXPECT_EQ(got[0][0], "api");
    EXPECT_EQ(got[0][1], "da-tai");
    EXPECT_EQ(got[0][2]["ok"], true);
    const fs::path saved = got[0][2]["duong"].get<std::string>();
    // The saved file lies inside this run's temporary home, and its name begins with the requested
    // bi-mat.
    EXPECT_EQ(saved.string().rfind(g_root.string() + "/", 0), 0u) << saved;
    EXPECT_EQ(saved.filename().string().rfind("bi-mat", 0), 0u) << saved;
    EXPECT_EQ(got[1], Json::array({"api", host::kDeepLinkEvent, Json::array({"mirovanta://bi-mat"})}));
    EXPECT_EQ(got[2], Json::array({"api", "may-chay-doi", true}));
    EXPECT_EQ((*heard)[1], Json::array());
}

// What the process holds in memory, in KiB, from /proc/self/status.
long status_kib(const std::string& field) {
    // Returns the number after "<field>:" on the matching line, e.g. "VmRSS:   123456 kB" gives
    // 123456, or -1 when no line matches.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Starts the peak (VmHWM) over from what is resident now; false where the
// system does not let a process do that.
bool reset_peak() {
    // Writing 5 to clear_refs resets VmHWM to the current resident size where the kernel allows
    // it. A peak within 1 MiB of the resident size counts as reset.
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmHWM") - status_kib("VmRSS") < 1024;
}

// Twelve calls named by a 64 MiB string are refused as too long, and this process grows by less
// than one such name. The bound is in UTF-8 bytes: 257 'x', or 129 'é' (258 bytes), are too long,
// while 256 'a', or 128 'é' (256 bytes), are judged as names.
TEST(Hostile, AnOverlongCommandNameIsRefusedWithoutItsBytes) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto window = open(b.host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    const Json too_long = {{"loi", std::string(host::kCommandNameTooLong)}};
    struct Case {
        std::string what;
        std::string address;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"the maker's page", maker() + "/app", true},
        {"the bare domain", "https://" + real_context()->maker_domain + "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(load_document(*window, "<title>x</title>", c.address));
        b.reached.clear();
        // Twelve calls named by 64 MiB: this process (the view's) holds none of it.
        const bool peak = reset_peak();
        const long before = status_kib("VmRSS");
        auto flood = js_value(*window, std::string(kCallHelper) + R"JS(
          const ten = 'x'.repeat(64 * 1024 * 1024);
          const r = [];
          for (let i = 0; i < 12; i++) r.push(await goi(ten, {}));
          return r;)JS");
        const long grown = (peak ? status_kib("VmHWM") : status_kib("VmRSS")) - before;
        ASSERT_TRUE(flood);
        EXPECT_EQ(unordered(*flood), unordered(Json(std::vector<Json>(12, too_long))));
        // 64 * 1024 KiB is 64 MiB, the size of one name.
        EXPECT_LT(grown, 64 * 1024) << "KiB more in the view's process (" << (peak ? "peak" : "resident") << ")";
        // At the bound, in bytes of UTF-8; and the page is answered afterwards.
        auto edge = js_value(*window, std::string(kCallHelper) + R"JS(
          return [await goi('x'.repeat(257)), await goi('\u00e9'.repeat(129)), await goi('a'.repeat(256)),
                  await goi('\u00e9'.repeat(128)), await goi('nang_luc_vo', {})];)JS");
        ASSERT_TRUE(edge);
        EXPECT_EQ(unordered((*edge)[0]), unordered(too_long));
        EXPECT_EQ(unordered((*edge)[1]), unordered(too_long));
        EXPECT_EQ(unordered((*edge)[2]), unordered(Json({{"loi", loi_tu_choi(std::string(256, 'a'))}})));
        std::string e128;
        for (int i = 0; i < 128; ++i) e128 += "\xc3\xa9";
        EXPECT_EQ(unordered((*edge)[3]), unordered(Json({{"loi", loi_tu_choi(e128)}})));
        if (c.granted) {
            EXPECT_EQ((*edge)[4]["ok"]["lenh"], "nang_luc_vo");
            EXPECT_EQ(b.reached, std::vector<std::string>{"nang_luc_vo {} @main"});
        } else {
            EXPECT_EQ(unordered((*edge)[4]), unordered(Json({{"loi", loi_tu_choi("nang_luc_vo")}})));
            EXPECT_EQ(b.reached, std::vector<std::string>{});
        }
    }
}


// The same payload of about 16 MiB of JSON is sent by the host and by the page in two ways. The
// listener reports length and end codes through a command, and the view's process may peak at less
// than five times the payload, 80 MiB.
TEST(Hostile, AnEventCostsWhatItsPayloadCosts) {
    BridgeHost b;
    ASSERT_TRUE(b.host.runtime);
    auto window = open(b.host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    // The listener reports what it got through a command, so nothing polls the page meanwhile.
    auto listening = js_value(*window, R"JS(
      await window.__VO__.listen('lon', (e) => window.__VO__.invoke('tin_vo',
        {dai: e.payload.length, dau: e.payload.charCodeAt(0), cuoi: e.payload.charCodeAt(e.payload.length - 1)}));
      return true;)JS");
    ASSERT_TRUE(listening);
    // 8 Mi of "é": 16 MiB of JSON text; a page's own call holds a few bytes
    // more than its payload, within the bound of its arguments.
    constexpr long kLetters = 8L << 20;
    // 32 letters fewer leave 64 bytes under the 16777216-byte argument bound, for the quotes and
    // the wrapping the page's call adds around its payload.
    constexpr long kPageLetters = kLetters - 32;
    std::string text;
    text.reserve(2 * kLetters);
    // Each é is two UTF-8 bytes, so the text is 16 MiB.
    for (long i = 0; i < kLetters; ++i) text += "\xc3\xa9";
    const Json payload(text);
    struct Case {
        std::string what;
        std::function<bool()> send;
        long letters;
        long most_kib;  // the view's process above what it held, at its peak
    };
    // Escaped into a script, an event had raised this process by ten times
    // its payload, a page's by thirteen and more; parsed and written again, a
    // page's by six. A page's payload now goes on as the bytes its call came
    // in, which WebKit has copied once already.
    const std::vector<Case> cases = {
        {"the host's emit", [&] { return b.host.app().emit("lon", payload).has_value(); }, kLetters, 5 * 16 * 1024},
        {"a page's emit", [&] {
             return window->eval("window.__VO__.emit('lon', '\\u00e9'.repeat(" + std::to_string(kPageLetters) + "));")
                 .has_value();
         }, kPageLetters, 5 * 16 * 1024},
        {"a page's emit to its window", [&] {
             return window->eval("window.__VO__.emitTo('main', 'lon', '\\u00e9'.repeat(" +
                                 std::to_string(kPageLetters) + "));").has_value();
         }, kPageLetters, 5 * 16 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        b.reached.clear();
        const bool peak = reset_peak();
        const long before = status_kib("VmRSS");
        ASSERT_TRUE(c.send());
        // 120 s allowed for a payload this size to be copied and parsed.
        ASSERT_TRUE(pump_until([&] { return !b.reached.empty(); }, 120s));
        const long grown = (peak ? status_kib("VmHWM") : status_kib("VmRSS")) - before;
        // 0xe9 is the code of é; dai counts letters, not bytes.
        const Json heard = {{"dai", c.letters}, {"dau", 0xe9}, {"cuoi", 0xe9}};
        EXPECT_EQ(b.reached, std::vector<std::string>{"tin_vo " + heard.dump() + " @main"});
        EXPECT_LT(grown, c.most_kib) << "KiB more in the view's process (" << (peak ? "peak" : "resident") << ")";
    }
}

// A document restored from the back-forward cache is answered again, even when its own capture
// listener stops pageshow. The call made before it left stays unanswered, while calls made after
// the return are answered, including one in flight when the page dispatches its own pageshow.
TEST(Hostile, ADocumentBackFromTheCacheIsAnsweredAgain) {
    struct Case {
        std::string what;
        std::string listener;  // the page's own, first of its scripts
    };
    const std::vector<Case> cases = {
        {"a listener of the page's", "addEventListener('pageshow', (e) => { window.__tu_bo_nho = e.persisted; });"},
        {"a capture listener of the page's that stops the event",
         "addEventListener('pageshow', (e) => { window.__tu_bo_nho = e.persisted; e.stopImmediatePropagation(); }, true);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BridgeHost b;
        ASSERT_TRUE(b.host.runtime);
        auto spec = spec_on("index.html");
        spec.start_scripts = {c.listener};
        auto window = open(b.host.app(), spec);
        ASSERT_TRUE(window);
        auto* linux_window = dynamic_cast<LinuxWindow*>(window.get());
        auto* view = linux_window->web_view();
        // The first call's command moves the window on before it answers.
        const guint64 first = linux_window->document();
        // The first call's handler sends the window elsewhere and waits until the document id
        // changes.
        b.during = [&] {
            webkit_web_view_load_uri(view, "vo://localhost/cap-nhat.html");
            EXPECT_TRUE(pump_until([&] { return linux_window->document() != first; }));
        };
        ASSERT_TRUE(window->eval("window.__tra = 'cho'; window.__VO__.invoke('ten_may', {}).then("
                                 "() => { window.__tra = 'ok'; }, (e) => { window.__tra = 'loi ' + e; });"));
        ASSERT_TRUE(pump_until([&] { return !b.reached.empty(); }));
        ASSERT_TRUE(wait_loaded(*window, "vo://localhost/cap-nhat.html"));
        // Back: the first document again, from the cache rather than loaded anew.
        webkit_web_view_go_back(view);
        // Going back brings the first document again. The page's listener seeing persisted true
        // shows it came from the cache.
        ASSERT_TRUE(wait_loaded(*window, "vo://localhost/index.html"));
        pump_for(500ms);
        // Then a pageshow of the page's own making, while a call is on its
        // way: it renews nothing, so that call is answered as well.
        auto back = js_value(*window, std::string(kCallHelper) + R"JS(
          const before = goi('ten_may', {a: 1});
          dispatchEvent(new PageTransitionEvent('pageshow', {persisted: true}));
          const late = new Promise((r) => setTimeout(() => r('khong tra loi'), 3000));
          return [window.__tu_bo_nho, window.__tra, await Promise.race([before, late]), await goi('ten_may', {a: 2})];)JS");
        ASSERT_TRUE(back);
        EXPECT_EQ((*back)[0], true) << "not restored from the cache";
        EXPECT_EQ((*back)[1], "cho") << "the call made before the document left got an answer";
        EXPECT_EQ(unordered((*back)[2]), unordered(Json({{"ok", {{"lenh", "ten_may"}, {"args", {{"a", 1}}}}}})));
        EXPECT_EQ(unordered((*back)[3]), unordered(Json({{"ok", {{"lenh", "ten_may"}, {"args", {{"a", 2}}}}}})));
        EXPECT_EQ(b.reached, (std::vector<std::string>{"ten_may {} @main", R"(ten_may {"a":1} @main)",
                                                       R"(ten_may {"a":2} @main)"}));
    }
}

// A refused address on a closed port has no response and is judged once, when its load fails. A
// reachable refused one is judged at its response. An allowed unreachable one is judged once, and
// WebKit's failure stands.
TEST(Handlers, ARefusedAddressWithoutAResponseIsJudgedOnceWhenItFails) {
    LocalWebServer server;
    ASSERT_FALSE(server.base.empty());
    // A port that was just free: nothing answers there.
    std::string closed;
    {
        LocalWebServer gone;
        // Unlike the other closed-port test, this address keeps http.
        closed = gone.base;
    }
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    std::vector<std::string> asked;
    auto spec = spec_on("khoi-dong.html");
    spec.on_navigation = [&](const host::Navigation& n) {
        asked.push_back(n.url);
        return n.url.find("refused") == std::string::npos;
    };
    auto window = open(host.app(), spec);
    ASSERT_TRUE(window);
    auto* view = dynamic_cast<LinuxWindow&>(*window).web_view();
    struct Case {
        std::string target;
        std::vector<std::string> asked;
        std::string ends_at;
    };
    const std::vector<Case> cases = {
        // Unreachable and refused: judged once, at the failure; no error page.
        {closed + "/refused", {closed + "/refused"}, "vo://localhost/khoi-dong.html"},
        // Reachable and refused: judged once, at the response.
        {server.base + "/refused", {server.base + "/refused"}, "vo://localhost/khoi-dong.html"},
        // Unreachable and allowed: judged once; WebKit's failure stands.
        {closed + "/allowed", {closed + "/allowed"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        asked.clear();
        ASSERT_TRUE(window->eval("location.href = " + Json(c.target).dump() + ";"));
        ASSERT_TRUE(pump_until([&] { return !asked.empty(); }));
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
        pump_for(500ms);
        EXPECT_EQ(asked, c.asked);
        if (!c.ends_at.empty()) {
            EXPECT_EQ(window->url().value_or(""), c.ends_at);
        }
        // Back to the start page for the next row.
        webkit_web_view_load_uri(view, "vo://localhost/khoi-dong.html");
        // Reloads the start page so each row begins from a local document. The third row ends on a
        // failure that would otherwise carry over.
        ASSERT_TRUE(wait_loaded(*window, "vo://localhost/khoi-dong.html"));
    }
}

TEST(Handlers, AFormPostToARefusedOriginReachesItsServerOnceBeforeTheRefusal) {
    LocalWebServer server;
    ASSERT_FALSE(server.base.empty());
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    std::vector<std::string> asked;
    auto spec = spec_on("khoi-dong.html");
    spec.on_navigation = [&](const host::Navigation& n) {
        asked.push_back(n.url);
        // Allows only the local pages, so the server's origin is refused.
        return n.url.rfind("vo:", 0) == 0;  // only the local pages
    };
    auto window = open(host.app(), spec);
    ASSERT_TRUE(window);
    asked.clear();
    ASSERT_TRUE(window->eval("const f = document.createElement('form'); f.method = 'post';"
                             "f.action = " + Json(server.base + "/nhan").dump() + ";"
                             "const i = document.createElement('input'); i.name = 'bi_mat'; i.value = 'gia tri';"
                             "f.appendChild(i); document.body.appendChild(f); f.submit();"));
    ASSERT_TRUE(pump_until([&] { return !asked.empty(); }));
    auto* view = dynamic_cast<LinuxWindow&>(*window).web_view();
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    pump_for(500ms);
    // WebKitGTK tells the main frame apart only at the response: by then the
    // request, its body included, has reached the server, once.
    EXPECT_EQ(asked, std::vector<std::string>{server.base + "/nhan"});
    // Form fields are URL-encoded, so the space in "gia tri" arrives as '+'.
    EXPECT_EQ(server.requests, std::vector<std::string>{"POST /nhan bi_mat=gia+tri"});
    // The refused response did not replace the start page.
    EXPECT_EQ(window->url().value_or(""), "vo://localhost/khoi-dong.html");
}

// Both window.open and a target=_blank click reach on_new_window with their URL and
// may_open_outside false. The toplevel count stays the same, so no window is created, and the
// opener keeps its page.
TEST(Handlers, NewWindowRequestsReachTheHandlerAndAreRefused) {
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    std::vector<std::string> asked;
    auto spec = spec_on("khoi-dong.html");
    spec.on_new_window = [&](const host::Navigation& request) {
        asked.push_back(request.url);
        // The host's own script is no press or key of the user's.
        EXPECT_FALSE(request.may_open_outside) << request.url;
    };
    auto window = open(host.app(), spec);
    ASSERT_TRUE(window);
    const int before = toplevel_count();
    struct Case {
        std::string script;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"window.open('https://app.vo-test.localhost/a');", "https://app.vo-test.localhost/a"},
        {"const l = document.createElement('a'); l.href = 'https://example.invalid/b'; l.target = '_blank';"
         "document.body.appendChild(l); l.click();",
         "https://example.invalid/b"},
    };
    for (const auto& c : cases) {
        asked.clear();
        ASSERT_TRUE(window->eval(c.script));
        ASSERT_TRUE(pump_until([&] { return !asked.empty(); })) << c.script;
        pump_for(300ms);
        EXPECT_EQ(asked, std::vector<std::string>{c.url});
        EXPECT_EQ(toplevel_count(), before);
        EXPECT_EQ(window->url().value_or(""), "vo://localhost/khoi-dong.html");
    }
}

// A fresh host per row. The handler sets the destination at the request and allows or refuses.
// Exactly two events arrive, requested then finished, with the same URL, and no second finished
// event follows.
TEST(Handlers, EachDownloadIsAskedOnceAndReportedOnce) {
    struct Case {
        std::string name;
        bool allow;
        bool folder_exists;
        bool success;
        std::string href = "'data:text/plain,hello%20there'";  // a script expression
        std::string url_starts = "data:text/plain,";
        std::string download = "note.txt";
        std::string proposed = "note.txt";  // the last component handed to the handler
        std::string content = "hello there";
    };
    const std::vector<Case> cases = {
        {"saved", true, true, true},
        {"refused", false, true, false},
        {"unwritable", true, false, false},  // fails, then WebKit also says finished
        // WebKit proposes no name for a blob: the handler sees an empty one, not a stand-in.
        {"unnamed", true, true, true, "URL.createObjectURL(new Blob(['khong ten']))", "blob:", "", "", "khong ten"},
    };
    for (const auto& c : cases) {
        auto host = build_host({});
        ASSERT_TRUE(host.runtime);
        // When folder_exists is false, the destination sits in a subfolder that is never created,
        // so the write fails; only the parent is made.
        const fs::path folder = g_root / ("downloads-" + c.name) / (c.folder_exists ? "" : "missing");
        fs::create_directories(g_root / ("downloads-" + c.name));
        const fs::path target = folder / "chosen.txt";
        std::vector<host::DownloadEvent> events;
        auto spec = spec_on("khoi-dong.html");
        spec.on_download = [&](host::DownloadEvent& event) {
            events.push_back(event);
            // The destination is set only on the request; the finished event reports where the
            // file went in path.
            if (event.kind == host::DownloadEvent::Kind::requested) event.destination = target;
            return c.allow;
        };
        auto window = open(host.app(), spec);
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->eval("const l = document.createElement('a'); l.href = " + c.href +
                                 "; l.download = " + Json(c.download).dump() + "; document.body.appendChild(l); l.click();"));
        ASSERT_TRUE(pump_until([&] { return events.size() >= 2; })) << c.name;
        pump_for(500ms);  // a second end report would come now
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_EQ(events[0].kind, host::DownloadEvent::Kind::requested);
        EXPECT_EQ(events[0].url.rfind(c.url_starts, 0), 0u) << events[0].url;
        // The last component of the destination the host proposed. For a blob it is empty.
        EXPECT_EQ(events[0].destination.filename(), c.proposed) << events[0].destination;
        EXPECT_EQ(events[1].kind, host::DownloadEvent::Kind::finished);
        EXPECT_EQ(events[1].success, c.success) << c.name;
        EXPECT_EQ(events[1].url, events[0].url);
        if (c.success) {
            EXPECT_EQ(events[1].path, target);
            std::ifstream in(target);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), c.content);
        } else {
            EXPECT_FALSE(fs::exists(target)) << c.name;
        }
    }
}

// ---------------------------------------------------------------- window events

struct EventLog {
    std::vector<std::string> entries;
    int prevent_closes = 0;  // how many close requests to refuse
};

host::HostSetup setup_logging(EventLog& log) {
    host::HostSetup setup;
    // Records close requests, destruction and document replacement with the window's label. Each
    // of the first prevent_closes close requests is refused through prevent_close().
    setup.window_event_handler = [&log](host::App&, const std::string& label, host::WindowEvent& event) {
        switch (event.kind) {
            case host::WindowEvent::Kind::close_requested:
                log.entries.push_back(label + ":close_requested");
                if (log.prevent_closes > 0) {
                    --log.prevent_closes;
                    event.prevent_close();
                }
                break;
            case host::WindowEvent::Kind::destroyed:
                log.entries.push_back(label + ":destroyed");
                break;
            case host::WindowEvent::Kind::document_replaced:
                log.entries.push_back(label + ":document_replaced");
                break;
            default:
                break;
        }
    };
    return setup;
}

// The first close is refused, and the window stays registered and visible. The second is allowed
// and followed by destroyed. After that, the window's operations fail and its label can be used
// again.
TEST(Windows, CloseRaisesARequestTheHandlerMayRefuse) {
    EventLog log;
    log.prevent_closes = 1;
    auto host = build_host(setup_logging(log));
    ASSERT_TRUE(host.runtime);
    auto window = open(host.app(), spec_on("khoi-dong.html"));
    ASSERT_TRUE(window);

    ASSERT_TRUE(window->close());
    ASSERT_TRUE(pump_until([&] { return log.entries.size() == 1; }));
    pump_for(200ms);
    EXPECT_EQ(log.entries, std::vector<std::string>{"main:close_requested"});
    EXPECT_EQ(host.app().get_window("main"), window);
    EXPECT_EQ(window->is_visible(), true);

    ASSERT_TRUE(window->close());
    ASSERT_TRUE(pump_until([&] { return log.entries.size() == 3; }));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"main:close_requested", "main:close_requested", "main:destroyed"}));
    EXPECT_EQ(host.app().get_window("main"), nullptr);
    EXPECT_FALSE(window->has_webview());
    EXPECT_FALSE(window->show().has_value());
    EXPECT_FALSE(window->eval("1").has_value());
    // The label is free again.
    EXPECT_TRUE(host.app().create_window(spec_on("index.html")).has_value());
}

// destroy() straight after close(): the queued close request finds the window gone and is dropped,
// so only destroyed is logged. A second destroy fails, and a window with an empty label cannot be
// created.
TEST(Windows, DestroyAsksNothingAndLateCallbacksAreDropped) {
    EventLog log;
    auto host = build_host(setup_logging(log));
    ASSERT_TRUE(host.runtime);
    auto window = open(host.app(), spec_on("khoi-dong.html"));
    ASSERT_TRUE(window);
    // The close request is delivered from the loop later; the window is gone by then.
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(window->destroy());
    pump_for(500ms);
    EXPECT_EQ(log.entries, std::vector<std::string>{"main:destroyed"});
    EXPECT_FALSE(window->destroy().has_value());
    EXPECT_FALSE(host.app().create_window(spec_on("index.html", "")).has_value());  // no label
}

// The reports count is a running total. A navigation and a reload each add one, while a
// same-document hash move and a frame load add none.
TEST(Windows, EveryNewDocumentAfterTheFirstIsReported) {
    EventLog log;
    auto host = build_host(setup_logging(log));
    ASSERT_TRUE(host.runtime);
    auto window = open(host.app(), spec_on("khoi-dong.html"));
    ASSERT_TRUE(window);
    auto* view = dynamic_cast<LinuxWindow&>(*window).web_view();
    pump_for(200ms);
    EXPECT_TRUE(log.entries.empty()) << log.entries.front();  // the first document replaces nothing
    struct Case {
        std::string what;
        std::function<void()> act;
        std::size_t reports;
    };
    const std::vector<Case> cases = {
        {"navigation", [&] { (void)window->eval("location.href = 'vo://localhost/index.html';"); }, 1},
        {"same-document move", [&] { (void)window->eval("location.hash = '#elsewhere';"); }, 1},
        {"reload", [&] { webkit_web_view_reload(view); }, 2},
        {"frame", [&] { (void)window->eval("const f = document.createElement('iframe'); f.src = 'vo://localhost/cap-nhat.html'; document.body.appendChild(f);"); }, 2},
    };
    for (const auto& c : cases) {
        c.act();
        pump_until([&] { return log.entries.size() >= c.reports && !webkit_web_view_is_loading(view); }, 5s);
        pump_for(300ms);
        EXPECT_EQ(log.entries, std::vector<std::string>(c.reports, "main:document_replaced")) << c.what;
    }
}

// Sizes and positions are exchanged in physical pixels. At scale 2, an inner size of 520 x 340 is
// GTK's 260 x 170, and the position (140, 60) is GTK's (70, 30).
TEST(Windows, SizesAndPositionsAreInPhysicalPixels) {
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    auto spec = spec_on("index.html");
    spec.width = 300;
    spec.height = 200;
    auto window = open(host.app(), spec);
    ASSERT_TRUE(window);
    auto* gtk = dynamic_cast<LinuxWindow&>(*window).gtk_window();
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gtk));
    const char* env_scale = std::getenv("GDK_SCALE");
    // The scale follows GDK_SCALE, or 1 when it is unset.
    EXPECT_EQ(scale, env_scale ? std::atoi(env_scale) : 1);

    EXPECT_EQ(window->inner_size(), (host::Size{300u * scale, 200u * scale}));

    const host::Size size{520, 340};
    ASSERT_TRUE(window->set_inner_size(size));
    EXPECT_TRUE(pump_until([&] { return window->inner_size() == size; })) << window->inner_size()->width;
    gint w = 0, h = 0;
    gtk_window_get_size(gtk, &w, &h);
    EXPECT_EQ(w, 520 / scale);
    EXPECT_EQ(h, 340 / scale);

    const host::Position at{140, 60};
    ASSERT_TRUE(window->set_outer_position(at));
    EXPECT_TRUE(pump_until([&] { return window->outer_position() == at; })) << window->outer_position()->x;
    gint x = 0, y = 0;
    gtk_window_get_position(gtk, &x, &y);
    EXPECT_EQ(x, 140 / scale);
    EXPECT_EQ(y, 60 / scale);

    // Without a window manager there is no frame: inner and outer coincide.
    EXPECT_EQ(window->inner_position(), at);
    EXPECT_EQ(window->outer_size(), size);
    EXPECT_EQ(window->scale_factor(), static_cast<double>(scale));
    EXPECT_EQ(window->title(), "Mirovanta");

    ASSERT_TRUE(window->hide());
    EXPECT_EQ(window->is_visible(), false);
    ASSERT_TRUE(window->show());
    EXPECT_EQ(window->is_visible(), true);
    EXPECT_EQ(window->is_minimized(), false);
    EXPECT_EQ(window->is_maximized(), false);
}

// One monitor at (0, 0), whose size equals the X screen in device pixels and whose scale follows
// GDK_SCALE.
TEST(Windows, MonitorsAreTheScreenInPhysicalPixels) {
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    // The X server's own size, in device pixels, read past GDK's scaling.
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const auto screen_w = static_cast<std::uint32_t>(DisplayWidth(x, DefaultScreen(x)));
    const auto screen_h = static_cast<std::uint32_t>(DisplayHeight(x, DefaultScreen(x)));
    XCloseDisplay(x);
    auto monitors = host.app().monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].position, (host::Position{0, 0}));
    EXPECT_EQ((*monitors)[0].size, (host::Size{screen_w, screen_h}));
    const char* env_scale = std::getenv("GDK_SCALE");
    EXPECT_EQ((*monitors)[0].scale, env_scale ? std::atof(env_scale) : 1.0);
}

// ---------------------------------------------------------------- threads

TEST(Threads, OnlyTheMainThreadTouchesWindows) {
    // From another thread, on_main_thread is false, window operations and get_window fail, and
    // run_on_main queues its task. The task runs on the main thread once the loop is pumped.
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    auto window = open(host.app(), spec_on("index.html"));
    ASSERT_TRUE(window);
    EXPECT_TRUE(host.app().on_main_thread());
    std::atomic<int> ran_on_main{-1};
    bool off_main = true;
    bool window_refused = false;
    bool lookup_refused = false;
    std::thread([&] {
        off_main = !host.app().on_main_thread();
        window_refused = !window->show().has_value() && !window->inner_size().has_value();
        lookup_refused = host.app().get_window("main") == nullptr;
        (void)host.app().run_on_main([&] { ran_on_main = host.app().on_main_thread() ? 1 : 0; });
    }).join();
    EXPECT_TRUE(off_main);
    EXPECT_TRUE(window_refused);
    EXPECT_TRUE(lookup_refused);
    ASSERT_TRUE(pump_until([&] { return ran_on_main != -1; }));
    EXPECT_EQ(ran_on_main, 1);
}

// run_on_main_and_wait fails at once on the main thread. From a worker, call_on_main runs a
// function on the main thread and returns its value while the main thread pumps the loop; here
// that value is the new window's label.
TEST(Threads, WaitingCallBuildsAWindowOnTheMainThread) {
    auto host = build_host({});
    ASSERT_TRUE(host.runtime);
    // On the main thread the call would wait for itself: refused at once.
    EXPECT_FALSE(host.app().run_on_main_and_wait([] {}).has_value());

    std::atomic<bool> done{false};
    host::Result<std::string> built = std::unexpected(std::string("not run"));
    std::thread worker([&] {
        built = host.app().call_on_main([&]() -> std::string {
            if (!host.app().on_main_thread()) return "off the main thread";
            auto spec = spec_on("index.html", "cap-nhat");
            // Without resize, minimise and maximise, the window becomes a non-resizable dialog
            // that can still be closed.
            spec.resizable = false;
            spec.minimizable = false;
            spec.maximizable = false;
            auto window = host.app().create_window(spec);
            return window ? (*window)->label() : window.error();
        });
        done = true;
    });
    const bool answered = pump_until([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(*built, "cap-nhat");
    auto window = std::dynamic_pointer_cast<LinuxWindow>(host.app().get_window("cap-nhat"));
    ASSERT_NE(window, nullptr);
    // Without minimise and maximise buttons: a dialog that cannot be resized.
    EXPECT_EQ(gtk_window_get_type_hint(window->gtk_window()), GDK_WINDOW_TYPE_HINT_DIALOG);
    EXPECT_FALSE(gtk_window_get_resizable(window->gtk_window()));
    EXPECT_TRUE(gtk_window_get_deletable(window->gtk_window()));
}

// ---------------------------------------------------------------- run events (each ends its process)

// Runs the loop with a run-event handler that prints each event on stderr and
// refuses the first `refuse` exit requests; `hook` drives the case.
[[noreturn]] void run_case(std::vector<std::string> args, int refuse, std::function<void(host::App&)> before_run,
                           std::function<host::Status(host::App&)> hook) {
    // Runs inside a death-test child. _Exit ends the process without destructors or atexit
    // handlers, so the exit code and stderr are exactly what the case produced.
    host::HostSetup setup;
    setup.setup_hook = std::move(hook);
    auto host = build_host(std::move(setup), std::move(args));
    // Code 90 marks a failed build, which the expected codes never match.
    if (!host.runtime) std::_Exit(90);
    if (before_run) before_run(host.app());
    auto refused = std::make_shared<int>(refuse);
    // Prints [requested N] for each exit request (-1 when it has no code) and [exit] for any other
    // run event. The first `refuse` requests are prevented.
    host.runtime->run([refused](host::App&, host::RunEvent& event) {
        if (event.kind == host::RunEvent::Kind::exit_requested) {
            std::fprintf(stderr, "[requested %d]", event.code.value_or(-1));
            if (*refused > 0) {
                --*refused;
                event.prevent_exit();
            }
        } else {
            std::fprintf(stderr, "[exit]");
        }
    });
    std::_Exit(91);  // run never returns
}

// An exit inside the hook makes one request, then the exit event. A refused request keeps the loop
// running, and an exit from a detached thread ends it with that thread's code. An exit before
// run() ends the process at once with no output.
TEST(RunDeathTest, ExitRequestsGoThroughTheHandler) {
    // Plain exit: one request, the exit event, the code.
    EXPECT_EXIT(run_case({"/x"}, 0, {},
                         [](host::App& app) {
                             app.exit(3);
                             return host::Status{};
                         }),
                testing::ExitedWithCode(3), "^\\[requested 3\\]\\[exit\\]$");
    // A refused request keeps the loop running; a later one from another thread ends it.
    EXPECT_EXIT(run_case({"/x"}, 1, {},
                         [](host::App& app) {
                             app.exit(3);
                             (void)app.run_on_main([&app] {
                                 std::thread([h = app.handle()] { h->exit(5); }).detach();
                             });
                             return host::Status{};
                         }),
                testing::ExitedWithCode(5), "^\\[requested 3\\]\\[requested 5\\]\\[exit\\]$");
    // Before the loop runs there is nobody to ask: the process ends at once.
    EXPECT_EXIT(run_case({"/x"}, 0, [](host::App& app) { app.exit(6); }, {}), testing::ExitedWithCode(6), "^$");
}

// A task queued before run() runs after the hook. The hook's error text is printed, and the
// process exits with code 1.
TEST(RunDeathTest, TheHookRunsFirstAndItsErrorIsFatal) {
    // A task queued during the build runs after the hook, which sees no window yet.
    EXPECT_EXIT(run_case({"/x"}, 0,
                         [](host::App& app) {
                             (void)app.run_on_main([&app] {
                                 std::fprintf(stderr, "[task]");
                                 app.exit(4);
                             });
                         },
                         [](host::App& app) {
                             std::fprintf(stderr, "[hook windows=%d]", app.get_window("main") ? 1 : 0);
                             return host::Status{};
                         }),
                testing::ExitedWithCode(4), "^\\[hook windows=0\\]\\[task\\]\\[requested 4\\]\\[exit\\]$");
    EXPECT_EXIT(run_case({"/x"}, 0, {},
                         [](host::App&) { return host::Status(std::unexpected(std::string("no window for you"))); }),
                testing::ExitedWithCode(1), "no window for you");
}

// restart relaunches this program with the same arguments, and the marker flag makes the new
// process write them out. On the main thread only [exit] is printed. From another thread the
// request carries 2147483647, and five allowed refusals do not stop it.
TEST(RunDeathTest, RestartStartsTheProgramAnewWithTheSameArguments) {
    struct Case {
        std::string name;
        bool from_main;
        std::string events;
    };
    const std::vector<Case> cases = {
        // On the main thread: the exit clean-up, no request.
        {"main", true, "^\\[exit\\]$"},
        // From another thread: a request with the restart code, which no refusal stops.
        {"thread", false, "^\\[requested 2147483647\\]\\[exit\\]$"},
    };
    for (const auto& c : cases) {
        const fs::path marker = g_root / ("restarted-" + c.name);
        const std::vector<std::string> args = {"/usr/bin/mirovanta-e2e", kRestartMarkerFlag + marker.string(),
                                               "two words", "--tu-khoi-dong"};
        const bool from_main = c.from_main;
        EXPECT_EXIT(run_case(args, 5, {},
                             [from_main](host::App& app) {
                                 if (from_main) {
                                     app.restart();
                                 } else {
                                     std::thread([h = app.handle()] { h->restart(); }).detach();
                                 }
                                 return host::Status{};
                             }),
                    testing::ExitedWithCode(0), c.events)
            << c.name;
        // The new process is this test program; it writes what it was given.
        ASSERT_TRUE(pump_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 30s)) << c.name;
        std::ifstream in(marker);
        std::vector<std::string> got;
        for (std::string line; std::getline(in, line);) got.push_back(line);
        const std::vector<std::string> expected(args.begin() + 1, args.end());
        ASSERT_GE(got.size(), 1u);
        // argv[0] in the new process is the executable's own path, not the one given in args.
        EXPECT_EQ(got.front(), fs::read_symlink("/proc/self/exe").string()) << "argv[0] is the program's file";
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), expected) << c.name;
    }
}

// A display that cannot be opened makes build fail with a message naming the display. The child
// prints it and exits 3, or exits 0 if the build worked.
TEST(BuildDeathTest, ADisplayThatCannotBeOpenedIsABuildError) {
    EXPECT_EXIT(
        {
            setenv("DISPLAY", ":4242", 1);
            std::vector<std::string> args{"/x"};
            auto argv = argv_of(args);
            auto platform = host::linux_host::make_platform(1, argv.data());
            host::HostSetup setup;
            setup.context = real_config();
            auto runtime = platform->build(std::move(setup));
            if (runtime) std::_Exit(0);
            std::fprintf(stderr, "%s", runtime.error().c_str());
            std::_Exit(3);
        },
        testing::ExitedWithCode(3), "^cannot open the display :4242$");
}

}  // namespace

// A process started by a restart only writes out its arguments, and ends before Google Test sees
// them.
int main(int argc, char** argv) {
    // Started anew by a restart: report the arguments and end.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(kRestartMarkerFlag, 0) != 0) continue;
        const std::string path = arg.substr(std::strlen(kRestartMarkerFlag));
        // Written to <path>.tmp and then renamed, so the test polling for a non-empty marker never
        // reads it half-written.
        std::ofstream out(path + ".tmp");
        out << fs::read_symlink("/proc/self/exe").string() << "\n";
        for (int k = 1; k < argc; ++k) out << argv[k] << "\n";
        out.close();
        fs::rename(path + ".tmp", path);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    // Listing the cases (CTest's discovery) makes no temporary home.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Death tests start this program afresh rather than forking a process that
    // already holds a display connection and WebKit's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One temporary home for this run, shared with the death tests' processes.
    bool owner = false;
    // Death-test children inherit VO_E2E_ROOT and reuse the parent's folder. Only the process that
    // created it sets owner.
    if (const char* root = std::getenv("VO_E2E_ROOT")) {
        g_root = root;
    } else {
        char pattern[] = "/tmp/vo-host-e2e-XXXXXX";
        if (!mkdtemp(pattern)) return 2;
        g_root = pattern;
        setenv("VO_E2E_ROOT", pattern, 1);
        owner = true;
    }
    setenv("HOME", (g_root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    // WebKit's helper processes outlive each host for a moment; they keep no
    // shader cache in the folder this run removes at its end.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // Folders that exist: GTK's settings store waits seconds on missing ones.
    for (const char* sub : {"home", "data", "cache", "config"}) fs::create_directories(g_root / sub);
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    // Only the owner removes the tree; any error is absorbed by the error_code.
    if (owner) fs::remove_all(g_root, ec);
    return result;
}
