// The update page in the real GTK + WebKitGTK host (under with_xvfb.sh):
// window `cap-nhat` built from the shell's own settings, its start script on
// every load, the eight-language table, the version line, the amounts and
// each state the shell's hook calls drive it into.
#include "linux_host.hpp"
#include "linux_platform.hpp"
#include "webkit_compat.hpp"

#include "ngu_canh/cau_hinh_host.hpp"
#include "ngu_canh/ngu_canh.hpp"
#include "ngu_canh/quyen.hpp"
#include "src/cap_nhat/cua_so_cap_nhat.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Xlib's "Status" macro would rename host::Status: only the geometry query uses Xlib.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using host::Json;
using host::linux_host::LinuxWindow;
using namespace std::chrono_literals;

fs::path g_root;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::shared_ptr<const host::AppConfig> context() {
    static auto c = std::make_shared<const host::AppConfig>(
        cau_hinh_host(std::make_shared<const NguCanhApp>(lap_ngu_canh(mo_ta_bang_trang()))));
    return c;
}

// The page's text table, read back from the generated block of its source.
const Json& text_table() {
    static const Json table = [] {
        std::ifstream in(fs::path(VO_SOURCE_DIR) / "giao-dien/cap-nhat.html", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string page = s.str();
        const auto begin = page.find("var CHU = ");
        const auto end = page.find("};", begin);
        return Json::parse(page.substr(begin + 10, end + 1 - begin - 10));
    }();
    return table;
}

// One host for the whole run: the program's own platform and context.
struct Host {
    std::unique_ptr<host::Platform> platform;
    std::unique_ptr<host::Runtime> runtime;
    host::App& app() { return runtime->app(); }
};

Host& the_host() {
    static Host h = [] {
        Host built;
        static std::string arg0 = "/usr/bin/mirovanta-e2e";
        char* argv[] = {arg0.data(), nullptr};
        built.platform = host::linux_host::make_platform(1, argv);
        host::HostSetup setup;
        setup.context = context();
        auto runtime = built.platform->build(std::move(setup));
        if (!runtime) {
            ADD_FAILURE() << "build failed: " << runtime.error();
            return built;
        }
        built.runtime = std::move(*runtime);
        return built;
    }();
    return h;
}

// A window's place and inner size as the X server has them, asked over a
// connection of its own (not GTK's idea of them), with the screen's size.
struct XGeometry {
    bool viewable = false;
    int x = 0, y = 0;
    int width = 0, height = 0;
    int screen_width = 0, screen_height = 0;
};

XGeometry x_geometry(GtkWindow* gtk) {
    XGeometry g;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return g;
    const ::Window id = gdk_x11_window_get_xid(gdk);
    Display* x = XOpenDisplay(nullptr);
    if (!x) return g;
    XWindowAttributes attributes{};
    ::Window child = 0;
    if (XGetWindowAttributes(x, id, &attributes) &&
        XTranslateCoordinates(x, id, DefaultRootWindow(x), 0, 0, &g.x, &g.y, &child)) {
        g.viewable = attributes.map_state == IsViewable;
        g.width = attributes.width;
        g.height = attributes.height;
    }
    g.screen_width = DisplayWidth(x, DefaultScreen(x));
    g.screen_height = DisplayHeight(x, DefaultScreen(x));
    XCloseDisplay(x);
    return g;
}

// The update window as the shell builds it; `language` stands for the web
// view's language setting (what navigator.language answers).
class UpdateWindow {
public:
    UpdateWindow(const std::string& hien, const std::string& moi, std::optional<std::string> language = "vi-VN",
                 const std::string& label = kNhanCuaSoCapNhat) {
        auto spec = dac_ta_cua_so_cap_nhat(the_host().app(), hien, moi);
        spec.label = label;
        if (language) {
            spec.start_scripts.insert(spec.start_scripts.begin(),
                                      "Object.defineProperty(Navigator.prototype,'language',{get:function(){return " +
                                          Json(*language).dump() + ";},configurable:true});");
        }
        auto made = the_host().app().create_window(spec);
        if (!made) {
            ADD_FAILURE() << "create_window: " << made.error();
            return;
        }
        window_ = std::dynamic_pointer_cast<LinuxWindow>(*made);
        EXPECT_TRUE(loaded());
    }

    ~UpdateWindow() {
        if (window_) (void)window_->destroy();
        pump_until([] { return false; }, 50ms);
    }

    bool loaded() {
        return pump_until([&] {
            return window_ && window_->web_view() && !webkit_web_view_is_loading(window_->web_view()) &&
                   js("return document.readyState") == Json("complete");
        });
    }

    // The settled value of an async function body run in the page.
    Json js(const std::string& body) {
        if (!window_ || !window_->web_view()) return Json();
        auto answer = std::make_shared<std::optional<webkit_compat::ScriptAnswer>>();
        webkit_compat::call_async_function(window_->web_view(), "return JSON.stringify(await (async () => {\n" + body +
                                                                    "\n})());",
                                           [answer](webkit_compat::ScriptAnswer a) { *answer = std::move(a); });
        if (!pump_until([&] { return answer->has_value(); })) return Json();
        if (!(*answer)->json) {
            ADD_FAILURE() << "script failed: " << (*answer)->error << "\n" << body;
            return Json();
        }
        const Json text = Json::parse(*(*answer)->json);
        if (!text.is_string()) return Json();
        return Json::parse(text.get<std::string>());
    }

    // Runs a hook call the way the shell does (eval, result ignored), then
    // lets the page settle.
    void hook(const std::string& script) {
        ASSERT_TRUE(window_->eval(script).has_value());
        (void)js("return 0");
    }

    Json state() {
        return js(R"(var $ = function (id) { return document.getElementById(id); };
return {td: $('td').textContent, ban: $('ban').textContent, buoc: $('buoc').textContent,
        pt: $('pt').textContent, nho: $('nho').textContent, hop: $('hop').className,
        day: $('day').className, rong: $('day').style.width, lang: document.documentElement.lang};)");
    }

    LinuxWindow& window() { return *window_; }

private:
    std::shared_ptr<LinuxWindow> window_;
};

TEST(UpdatePage, WindowSettingsAndTheStartScriptOnEveryLoad) {
    UpdateWindow w("0.1.43", "0.1.44");
    GtkWindow* gtk = w.window().gtk_window();
    ASSERT_NE(gtk, nullptr);
    EXPECT_STREQ(gtk_window_get_title(gtk), "Mirovanta");
    EXPECT_FALSE(gtk_window_get_resizable(gtk));
    EXPECT_EQ(gtk_window_get_type_hint(gtk), GDK_WINDOW_TYPE_HINT_DIALOG);
    EXPECT_TRUE(gtk_window_get_deletable(gtk));
    int width = 0, height = 0;
    gtk_window_get_default_size(gtk, &width, &height);
    EXPECT_EQ(width, 460);
    EXPECT_EQ(height, 250);
    // On the X server: 460 x 250 logical pixels inside, centred on the screen
    // (no window manager runs here, so no frame stands around it).
    XGeometry g;
    ASSERT_TRUE(pump_until([&] { return (g = x_geometry(gtk)).viewable; }));
    const int scale = gdk_window_get_scale_factor(gtk_widget_get_window(GTK_WIDGET(gtk)));
    EXPECT_EQ(g.width, 460 * scale);
    EXPECT_EQ(g.height, 250 * scale);
    EXPECT_LE(std::abs(2 * g.x + g.width - g.screen_width), 1) << g.x << " of " << g.screen_width;
    EXPECT_LE(std::abs(2 * g.y + g.height - g.screen_height), 1) << g.y << " of " << g.screen_height;

    EXPECT_EQ(w.js("return window.__CN"), (Json{{"hien", "0.1.43"}, {"moi", "0.1.44"}}));
    EXPECT_EQ(w.state()["ban"], "0.1.43 → 0.1.44");
    // A reload of the top frame gets the start script again, before the page's script.
    webkit_web_view_reload(w.window().web_view());
    ASSERT_TRUE(w.loaded());
    EXPECT_EQ(w.js("return window.__CN"), (Json{{"hien", "0.1.43"}, {"moi", "0.1.44"}}));
    EXPECT_EQ(w.state()["ban"], "0.1.43 → 0.1.44");
    // Events go only to documents that may listen, and this window holds no
    // grant: neither the page API nor a DOM listener hears one.
    EXPECT_EQ(w.js("window.__got = [];"
                   "window.addEventListener('vo:cap-nhat-san', e => window.__got.push(e.detail));"
                   "try { await window.__VO__.listen('cap-nhat-san', e => window.__got.push(e.payload)); return 'nghe'; }"
                   "catch (e) { return String(e); }"),
              Json(loi_tu_choi("vo:event|listen")));
    std::thread([] { (void)the_host().app().emit("cap-nhat-san", Json("0.1.45")); }).join();
    const auto later = std::chrono::steady_clock::now() + 500ms;  // the event's turn in the loop has come
    ASSERT_TRUE(pump_until([&] { return std::chrono::steady_clock::now() >= later; }));
    EXPECT_EQ(w.js("return window.__got"), Json::array());

    // A hostile version cannot leave its quoted text.
    UpdateWindow hostile("0.1.43", "1.2.3+b7'; window.pwned = 1; '\\", "vi-VN", "khac");
    EXPECT_EQ(hostile.js("return [window.pwned === undefined, window.__CN.moi]"),
              (Json{true, "1.2.3b7window.pwned1"}));
}

TEST(UpdatePage, LanguageTableAndTheStartState) {
    struct Case {
        std::optional<std::string> language;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"vi-VN", "vi"}, {"en-GB", "en"}, {"zh-CN", "zh"}, {"id-ID", "id"}, {"th-TH", "th"}, {"ru-RU", "ru"},
        {"es-ES", "es"}, {"pt-BR", "pt"}, {"PT", "pt"},     {"fr-FR", "en"}, {"", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.value_or("(web view's own)"));
        UpdateWindow w("0.1.43", "0.1.44", c.language);
        const auto& t = text_table()[c.code];
        const Json s = w.state();
        EXPECT_EQ(s["td"], t["td"]);
        EXPECT_EQ(s["buoc"], t["tai"]);
        EXPECT_EQ(s["nho"], t["nho"]);
        EXPECT_EQ(s["pt"], "");
        EXPECT_EQ(s["day"], "day mo");  // the waiting animation
        EXPECT_EQ(s["hop"], "hop");
        EXPECT_EQ(s["lang"], "vi");  // the script never changes it
    }
    // The waiting animation runs 8 passes and then stands still.
    UpdateWindow w("0.1.43", "0.1.44");
    EXPECT_EQ(w.js("var s = getComputedStyle(document.getElementById('day'));"
                   "return [s.animationName, s.animationIterationCount, s.animationDirection, s.width]"),
              (Json{"truot", "8", "alternate", "126px"}));
    EXPECT_EQ(text_table().size(), 8u);
}

TEST(UpdatePage, VersionLineShowsWhatThereIs) {
    struct Case {
        std::string script;  // in place of the shell's start script
        const char* line;
    };
    const std::vector<Case> cases = {
        {"window.__CN = { hien: '0.1.43', moi: '0.1.44' };", "0.1.43 → 0.1.44"},
        {"window.__CN = { hien: '', moi: '0.1.44' };", "0.1.44"},
        {"window.__CN = { moi: '0.1.44' };", "0.1.44"},
        {"window.__CN = { hien: '0.1.43', moi: '' };", ""},
        {"window.__CN = { hien: 5, moi: 6 };", ""},
        {"", ""},  // no __CN at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto spec = dac_ta_cua_so_cap_nhat(the_host().app(), "", "");
        spec.start_scripts = {c.script};
        auto made = the_host().app().create_window(spec);
        ASSERT_TRUE(made.has_value()) << made.error();
        auto window = std::dynamic_pointer_cast<LinuxWindow>(*made);
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); }));
        auto answer = std::make_shared<std::optional<webkit_compat::ScriptAnswer>>();
        webkit_compat::call_async_function(window->web_view(),
                                           "return JSON.stringify(document.getElementById('ban').textContent);",
                                           [answer](webkit_compat::ScriptAnswer a) { *answer = std::move(a); });
        ASSERT_TRUE(pump_until([&] { return answer->has_value(); }));
        ASSERT_TRUE((*answer)->json);
        EXPECT_EQ(Json::parse(Json::parse(*(*answer)->json).get<std::string>()), c.line);
        (void)window->destroy();
    }
}

TEST(UpdatePage, EachStateTheHooksDrive) {
    UpdateWindow w("0.1.43", "0.1.44", "en-US");
    const auto& t = text_table()["en"];

    // Downloading: the amounts with one decimal.
    w.hook(kich_ban_tien_do(42, 1048576));
    Json s = w.state();
    EXPECT_EQ(s["pt"], "42% · 1.0 MB");
    EXPECT_EQ(s["day"], "day");
    EXPECT_EQ(s["rong"], "42%");
    EXPECT_EQ(s["buoc"], t["tai"]);
    w.hook(kich_ban_tien_do(43, 1572864));
    EXPECT_EQ(w.state()["pt"], "43% · 1.5 MB");
    w.hook(kich_ban_tien_do(0, 100));
    EXPECT_EQ(w.state()["pt"], "0% · 0.0 MB");
    // Without a percentage only the amount changes; the bar keeps its state.
    w.hook(kich_ban_tien_do(-1, 1572864));
    s = w.state();
    EXPECT_EQ(s["pt"], "1.5 MB");
    EXPECT_EQ(s["rong"], "0%");

    // Installing.
    w.hook(kJsBuocCai);
    s = w.state();
    EXPECT_EQ(s["buoc"], t["cai"]);
    EXPECT_EQ(s["pt"], "");
    EXPECT_EQ(s["day"], "day");
    EXPECT_EQ(s["rong"], "100%");
    // Restarting.
    w.hook(kJsBuocMoLai);
    EXPECT_EQ(w.state()["buoc"], t["mo_lai"]);
    // A step the table does not know leaves the text empty.
    w.hook("window.cnBuoc && window.cnBuoc('khong-co')");
    EXPECT_EQ(w.state()["buoc"], "");

    // Failed: orange full bar, no step, no amount, the failure note.
    w.hook(kJsLoi);
    s = w.state();
    EXPECT_EQ(s["hop"], "hop loi");
    EXPECT_EQ(s["buoc"], "");
    EXPECT_EQ(s["pt"], "");
    EXPECT_EQ(s["nho"], t["loi"]);
    EXPECT_EQ(s["rong"], "100%");
    EXPECT_EQ(w.js("return getComputedStyle(document.getElementById('day')).backgroundColor"), "rgb(217, 130, 43)");

    // A waiting bar leaves the animation at the first progress call.
    UpdateWindow v("0.1.43", "0.1.44", "en-US", "khac");
    v.hook(kich_ban_tien_do(10, 50));
    EXPECT_EQ(v.state()["day"], "day");
}

TEST(UpdatePage, HookCallsOnAPageWithoutTheHooksDoNothing) {
    // A page that defines no hook (the cannot-connect page) ignores every call.
    auto spec = dac_ta_cua_so_cap_nhat(the_host().app(), "0.1.43", "0.1.44");
    spec.label = "khong-hook";
    spec.page = "index.html";
    auto made = the_host().app().create_window(spec);
    ASSERT_TRUE(made.has_value());
    auto window = std::dynamic_pointer_cast<LinuxWindow>(*made);
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); }));
    for (const std::string& script : {kich_ban_tien_do(5, 1), std::string(kJsBuocCai), std::string(kJsLoi)})
        EXPECT_TRUE(window->eval(script).has_value());
    auto answer = std::make_shared<std::optional<webkit_compat::ScriptAnswer>>();
    webkit_compat::call_async_function(window->web_view(), "return JSON.stringify(typeof window.cnLoi);",
                                       [answer](webkit_compat::ScriptAnswer a) { *answer = std::move(a); });
    ASSERT_TRUE(pump_until([&] { return answer->has_value(); }));
    ASSERT_TRUE((*answer)->json);
    EXPECT_EQ(Json::parse(Json::parse(*(*answer)->json).get<std::string>()), "undefined");
    (void)window->destroy();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the cases (CTest's discovery) makes no temporary home.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    char pattern[] = "/tmp/vo-cap-nhat-e2e-XXXXXX";
    if (!mkdtemp(pattern)) return 2;
    g_root = pattern;
    setenv("HOME", (g_root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (g_root / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    for (const char* sub : {"home", "data", "state", "cache", "config"}) fs::create_directories(g_root / sub);
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return result;
}
