// The start page and the cannot-connect page in a real WebKitGTK web view
// (under with_xvfb.sh), against the stand-in of the maker's origin.
//
// The web view here is a small harness of this test, not the program's host:
// it serves the embedded pages from the Brotli table on the "vo" scheme,
// stands in for the page bridge with a scripted window.__VO__ whose every call
// reaches the test as a script message, and wires the shell's own window
// policies (loc_dieu_huong, xu_ly_cua_so_moi, xu_ly_tai_ve) to WebKit's
// signals on a test host. The stand-in origin is reached through its CONNECT
// proxy, and its throwaway certificate is trusted for its hosts in this
// process only.
#include "src/chinh_sach_cua_so.hpp"

#include "platform/page_server.hpp"
#include "test_host/test_host.hpp"
#include "test_host/test_opener.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using host::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- the run's shared pieces

fs::path g_root;
fs::path g_stand_in_dir;
pid_t g_stand_in = -1;
int g_proxy_port = 0;
GTlsCertificate* g_certificate = nullptr;

std::string domain() { return testhost::test_context()->maker_domain; }
std::string origin() { return testhost::test_context()->maker_origin; }
std::string at(const std::string& label) { return "https://" + label + "." + domain(); }
// The host of the maker's origin, e.g. "app.<domain>".
std::string origin_host() { return origin().substr(std::string("https://").size()); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_atomic(const fs::path& p, const std::string& text) {
    std::ofstream(p.string() + ".tmp", std::ios::binary) << text;
    fs::rename(p.string() + ".tmp", p);
}

// The page's text table, read back from the generated block of its source.
const Json& text_table() {
    static const Json table = [] {
        const std::string page = read_text(fs::path(VO_SOURCE_DIR) / "giao-dien/khoi-dong.html");
        const auto begin = page.find("var CHU = ");
        const auto end = page.find("};", begin);
        return Json::parse(page.substr(begin + 10, end + 1 - begin - 10));
    }();
    return table;
}

// ---------------------------------------------------------------- the stand-in origin

struct Request {
    std::int64_t t = 0;  // ms since the epoch
    std::string host;
    std::string path;  // with the query
};

// What each stand-in host answers on "/ip"; read again at every request.
void serve(const Json& hosts) { write_atomic(g_stand_in_dir / "cau-hinh.json", Json{{"may", hosts}}.dump()); }

void forget_requests() { std::ofstream(g_stand_in_dir / "ghi.jsonl", std::ios::trunc); }

std::vector<Request> requests(const std::string& path_prefix) {
    std::vector<Request> out;
    std::istringstream lines(read_text(g_stand_in_dir / "ghi.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        auto j = Json::parse(line);
        Request r{j["t"].get<std::int64_t>(), j["may"].get<std::string>(), j["duong"].get<std::string>()};
        if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    }
    return out;
}

Json ip_answer(Json body) { return Json{{"ip", {{"kieu", "tra"}, {"than", std::move(body)}}}}; }

// ---------------------------------------------------------------- the loop

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    pump_until([end] { return Clock::now() >= end; }, duration + 1s);
}

// ---------------------------------------------------------------- the harness

struct Call {
    std::string command;
    Json args;
    Clock::time_point at;  // when the harness heard of it
    double t = 0;          // the page's performance.now() at the call
};

// A fetch the page made, timed with the page's own clock (performance.now()),
// where its timers run: a loaded machine delays the harness and the servers,
// never this clock against the page's timers.
struct Fetch {
    std::string url;
    double start = 0;
    std::optional<double> end;  // when it settled
    bool ok = false;            // resolved (a reply's head came), not rejected
    // When the page last armed a timer before this call, and for how long:
    // the page arms its time-out just before the call, and a loaded machine
    // may hold the page between the two, so a bound on the time-out runs from
    // here.
    std::optional<double> timer_before;
    std::optional<double> timer_before_ms;
};

// One web view in a context of its own (so each can have its own language).
class Harness {
public:
    // `language`: the web view's language setting; empty keeps WebKit's own.
    explicit Harness(const std::string& language = "en-US") {
        context_ = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(context_, host::kLocalPageScheme, &Harness::serve_page, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, host::kLocalPageScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, host::kLocalPageScheme);
        if (!language.empty()) {
            const char* languages[] = {language.c_str(), nullptr};
            webkit_web_context_set_preferred_languages(context_, languages);
        }
        const std::string proxy = "http://127.0.0.1:" + std::to_string(g_proxy_port);
        auto* proxy_settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context_),
                                                               WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy_settings);
        webkit_network_proxy_settings_free(proxy_settings);
        for (const std::string label : {"app", "treo", "loi", "cham", "du-phong", "khac"})
            webkit_web_context_allow_tls_certificate_for_host(context_, g_certificate, (label + "." + domain()).c_str());
        g_signal_connect(context_, "download-started", reinterpret_cast<GCallback>(&Harness::download_started), this);

        content_ = webkit_user_content_manager_new();
        g_signal_connect(content_, "script-message-received::vo_thu", reinterpret_cast<GCallback>(&Harness::message),
                         this);
        webkit_user_content_manager_register_script_message_handler(content_, "vo_thu");

        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
        g_signal_connect(view_, "decide-policy", reinterpret_cast<GCallback>(&Harness::decide_policy), this);
        g_signal_connect(view_, "create", reinterpret_cast<GCallback>(&Harness::create), this);
        g_signal_connect(view_, "load-changed",
                         reinterpret_cast<GCallback>(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                             if (event != WEBKIT_LOAD_COMMITTED) return;
                             const char* u = webkit_web_view_get_uri(v);
                             static_cast<Harness*>(self)->committed_.emplace_back(u ? u : "");
                         }),
                         this);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);

        app_->manage<host::Opener>(opener_);
    }

    ~Harness() {
        gtk_widget_destroy(window_);
        g_object_unref(content_);
        g_object_unref(context_);
        pump_for(50ms);
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // The scripted bridge for the next documents of the local origin:
    //   {"lenh": {"<command>": {"tra": answer} | {"loi": text}, optional "tre_ms"}},
    //   "khong_co_api": true (no window.__VO__), "ngon_ngu": text (navigator.language)
    // A command it does not name is refused.
    void script_bridge(const Json& config) {
        webkit_user_content_manager_remove_all_scripts(content_);
        const std::string source = "(function(){if(location.protocol!=='" + std::string(host::kLocalPageScheme) +
                                   ":')return;var C=" + config.dump() + R"(;
var post=function(m){try{window.webkit.messageHandlers.vo_thu.postMessage(JSON.stringify(m));}catch(e){}};
var st=window.setTimeout;window.setTimeout=function(){post({hen:1,ms:Number(arguments[1])||0,t:performance.now()});return st.apply(this,arguments);};
var f=window.fetch;window.fetch=function(u){
  var url=String(u&&u.url?u.url:u),n=(window.__vo_so_fetch__=(window.__vo_so_fetch__||0)+1);
  post({fetch:'goi',so:n,url:url,t:performance.now()});
  var p=f.apply(this,arguments);
  p.then(function(){post({fetch:'xong',so:n,ok:true,t:performance.now()});},
         function(){post({fetch:'xong',so:n,ok:false,t:performance.now()});});
  return p;
};
if(C.ngon_ngu!==undefined)Object.defineProperty(Navigator.prototype,'language',{get:function(){return C.ngon_ngu;},configurable:true});
if(C.khong_co_api)return;
window.__VO__={invoke:function(lenh,args){
  post({lenh:lenh,args:args,t:performance.now()});
  var c=(C.lenh||{})[lenh];
  return new Promise(function(ok,loi){
    var xong=function(){if(!c)loi('no stand-in answer for '+lenh);else if('loi' in c)loi(c.loi);else ok(c.tra);};
    if(c&&c.tre_ms)st(xong,c.tre_ms);else xong();
  });
}};})();)";
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }

    void load(const std::string& url) {
        calls_.clear();
        fetches_.clear();
        last_timer_.reset();
        last_timer_ms_.reset();
        webkit_web_view_load_uri(view_, url.c_str());
        EXPECT_TRUE(wait_settled(url)) << "did not load " << url << " (at " << uri() << ")";
    }

    // The start page, as window `main` first shows it. It may leave at once,
    // so this waits for its document to be committed, not for it to settle.
    void open_start_page() {
        const std::string url = std::string(host::kLocalPageScheme) + "://" + host::kLocalPageHost + "/khoi-dong.html";
        calls_.clear();
        fetches_.clear();
        last_timer_.reset();
        last_timer_ms_.reset();
        committed_.clear();
        webkit_web_view_load_uri(view_, url.c_str());
        EXPECT_TRUE(pump_until([&] { return std::find(committed_.begin(), committed_.end(), url) != committed_.end(); }))
            << "the start page was not committed";
    }

    std::string uri() const {
        const char* u = webkit_web_view_get_uri(view_);
        return u ? u : "";
    }

    bool wait_settled(const std::string& url, std::chrono::milliseconds timeout = 15s) {
        return pump_until([&] { return uri() == url && !webkit_web_view_is_loading(view_); }, timeout);
    }

    // The settled value of an async function body run in the current page.
    Json js(const std::string& body) {
        struct Answer {
            bool done = false;
            std::optional<Json> value;
            std::string error;
        } answer;
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* a = static_cast<Answer*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    a->error = error ? error->message : "no value";
                    if (error) g_error_free(error);
                } else {
                    if (jsc_value_is_undefined(value)) {
                        a->value = Json(nullptr);
                    } else {
                        char* text = jsc_value_to_json(value, 0);
                        a->value = text ? Json::parse(text) : Json(nullptr);
                        g_free(text);
                    }
                    g_object_unref(value);
                }
                a->done = true;
            },
            &answer);
        // The call's callback writes into `answer`: never leave before it ran.
        pump_until([&] { return answer.done; }, 60s);
        if (!answer.value) {
            ADD_FAILURE() << "script failed: " << answer.error << "\n" << body;
            return Json();
        }
        return *answer.value;
    }

    // The start page's visible state.
    bool waiting() { return js("return !document.getElementById('cho-mang').hidden;") == Json(true); }
    bool connecting() { return js("return !document.getElementById('dang-noi').hidden;") == Json(true); }
    std::string text_of(const std::string& id) {
        return js("return document.getElementById('" + id + "').textContent;").get<std::string>();
    }

    std::vector<Call> calls(const std::string& command) const {
        std::vector<Call> out;
        for (const auto& c : calls_)
            if (c.command == command) out.push_back(c);
        return out;
    }

    // The fetches of the current start page whose address ends in `suffix`, in
    // the order the page made them.
    std::vector<Fetch> fetches(const std::string& suffix) const {
        std::vector<Fetch> out;
        for (const auto& f : fetches_)
            if (f.url.size() >= suffix.size() && f.url.compare(f.url.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(f);
        return out;
    }

    testhost::TestApp& app() { return *app_; }
    testhost::TestOpener& opener() { return *opener_; }
    int new_window_requests() const { return new_window_requests_; }
    // The name WebKit proposed for each download, in order.
    const std::vector<std::string>& proposed() const { return proposed_; }
    WebKitWebView* view() const { return view_; }

private:
    static void serve_page(WebKitURISchemeRequest* request, gpointer) {
        const std::string path = webkit_uri_scheme_request_get_path(request);
        const auto& pages = *testhost::test_context()->pages;
        auto page = host::serve_page(path, [&](std::string_view key) { return pages.lay(key); });
        if (!page) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->bytes.size()), "text/html");
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Harness*>(data);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        G_GNUC_END_IGNORE_DEPRECATIONS
        char* text = jsc_value_to_string(value);
        auto j = Json::parse(text ? text : "null");
        g_free(text);
        if (j.contains("hen")) {
            self->last_timer_ = j["t"].get<double>();
            self->last_timer_ms_ = j["ms"].get<double>();
            return;
        }
        if (j.contains("fetch")) {
            const auto so = j["so"].get<std::size_t>();
            if (j["fetch"] == "goi") {
                if (self->fetches_.size() < so) self->fetches_.resize(so);
                self->fetches_[so - 1].url = j["url"].get<std::string>();
                self->fetches_[so - 1].start = j["t"].get<double>();
                self->fetches_[so - 1].timer_before = self->last_timer_;
                self->fetches_[so - 1].timer_before_ms = self->last_timer_ms_;
            } else if (so >= 1 && so <= self->fetches_.size()) {
                self->fetches_[so - 1].end = j["t"].get<double>();
                self->fetches_[so - 1].ok = j["ok"].get<bool>();
            }
            return;
        }
        self->calls_.push_back({j["lenh"].get<std::string>(), j["args"], Clock::now(), j.value("t", 0.0)});
    }

    static std::string request_uri(WebKitNavigationPolicyDecision* decision) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* u = request ? webkit_uri_request_get_uri(request) : nullptr;
        return u ? u : "";
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
        auto* self = static_cast<Harness*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            if (loc_dieu_huong(*self->app_, request_uri(WEBKIT_NAVIGATION_POLICY_DECISION(decision))))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            ++self->new_window_requests_;
            xu_ly_cua_so_moi(*self->app_, request_uri(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<Harness*>(data);
        ++self->new_window_requests_;
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* u = request ? webkit_uri_request_get_uri(request) : nullptr;
        xu_ly_cua_so_moi(*self->app_, u ? u : "");
        return nullptr;
    }

    static constexpr const char* kEnded = "vo-thu-da-bao";

    static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        g_signal_connect(download, "decide-destination", reinterpret_cast<GCallback>(&Harness::decide_destination),
                         data);
        g_signal_connect(download, "failed",
                         reinterpret_cast<GCallback>(+[](WebKitDownload* d, GError*, gpointer self) {
                             static_cast<Harness*>(self)->download_ended(d, false);
                         }),
                         data);
        g_signal_connect(download, "finished", reinterpret_cast<GCallback>(+[](WebKitDownload* d, gpointer self) {
                             static_cast<Harness*>(self)->download_ended(d, true);
                         }),
                         data);
    }

    static gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
        auto* self = static_cast<Harness*>(data);
        self->proposed_.emplace_back(suggested ? suggested : "");
        host::DownloadEvent event;
        event.kind = host::DownloadEvent::Kind::requested;
        event.url = webkit_uri_request_get_uri(webkit_download_get_request(download));
        event.destination = fs::path("/proposed") / (suggested ? suggested : "");
        if (!xu_ly_tai_ve(*self->app_, event)) {
            webkit_download_cancel(download);
            return TRUE;
        }
        webkit_download_set_destination(download, event.destination.c_str());
        return TRUE;
    }

    // WebKit signals "finished" after "failed": the end is reported once.
    void download_ended(WebKitDownload* download, bool success) {
        if (g_object_get_data(G_OBJECT(download), kEnded)) return;
        g_object_set_data(G_OBJECT(download), kEnded, GINT_TO_POINTER(1));
        host::DownloadEvent event;
        event.kind = host::DownloadEvent::Kind::finished;
        event.url = webkit_uri_request_get_uri(webkit_download_get_request(download));
        if (const char* d = webkit_download_get_destination(download); d && *d) event.path = fs::path(d);
        event.success = success;
        xu_ly_tai_ve(*app_, event);
    }

    testhost::TempDir data_;
    std::shared_ptr<testhost::TestApp> app_ = testhost::make_app(data_.path());
    std::shared_ptr<testhost::TestOpener> opener_ = std::make_shared<testhost::TestOpener>();
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    std::vector<Call> calls_;
    std::vector<Fetch> fetches_;  // by the page's own numbering
    std::optional<double> last_timer_;  // the page's clock when it last armed a timer
    std::optional<double> last_timer_ms_;  // and the delay it asked for
    std::vector<std::string> committed_;  // top-level documents, in order
    int new_window_requests_ = 0;
    std::vector<std::string> proposed_;
};

Json bridge_with_list(Json list, Json more = Json::object()) {
    Json commands = {{"ds_ten_mien", {{"tra", std::move(list)}}},
                     {"luu_ten_mien", {{"tra", nullptr}}},
                     {"tin_vo", {{"tra", {{"ban", "0.1.43"}, {"he", "linux"}, {"kt", "x86_64"}}}}}};
    for (auto& [k, v] : more.items()) commands[k] = v;
    return Json{{"lenh", commands}};
}

struct StartPage : ::testing::Test {
    void SetUp() override { forget_requests(); }
};

// ---------------------------------------------------------------- tests

TEST_F(StartPage, LanguageTableAndDocumentLanguage) {
    struct Row {
        std::string setting;  // "" : the web view reports an empty language
        std::string code;
    };
    const Row rows[] = {{"vi", "vi"}, {"en", "en"}, {"zh", "zh"}, {"id", "id"},       {"th", "th"},       {"ru", "ru"},
                        {"es", "es"}, {"pt", "pt"}, {"pt-BR", "pt"}, {"zh-CN", "zh"}, {"fr-FR", "en"}, {"", "en"}};
    for (const auto& row : rows) {
        SCOPED_TRACE("language setting \"" + row.setting + "\"");
        Harness page(row.setting.empty() ? "en-US" : row.setting);
        Json bridge = bridge_with_list(Json::array());  // nothing to try: waiting at once
        if (row.setting.empty()) bridge["ngon_ngu"] = "";
        page.script_bridge(bridge);
        page.open_start_page();
        ASSERT_TRUE(pump_until([&] { return page.waiting(); }));
        if (!row.setting.empty()) {
            EXPECT_EQ(page.js("return navigator.language;").get<std::string>().substr(0, 2), row.setting.substr(0, 2));
        }
        // xuat_chan_doan is refused by this bridge: the failure text shows.
        page.js("document.getElementById('chan-doan').click(); await new Promise(r => setTimeout(r, 50));");
        const Json shown = page.js(R"(
            const t = id => document.getElementById(id).textContent;
            return {noi: t('t-noi'), mat: t('t-mat'), y: t('t-y'), thu: t('thu-lai'), cd: t('chan-doan'),
                    ghi: t('ghi'), lang: document.documentElement.lang, title: document.title};)");
        const Json& texts = text_table().at(row.code);
        EXPECT_EQ(shown["lang"], row.code);
        EXPECT_EQ(shown["title"], "Mirovanta");
        for (const char* key : {"noi", "mat", "y", "thu", "cd"}) EXPECT_EQ(shown[key], texts[key]) << key;
        EXPECT_EQ(shown["ghi"], texts["hong"]);
    }
    EXPECT_TRUE(requests("/ip").empty()) << "an empty list is never probed";
}

TEST_F(StartPage, ListIsProbedInOrderAndTheFirstAnswerIsReplacedInto) {
    serve({{"treo." + domain(), {{"ip", {{"kieu", "treo"}}}}},
           {"loi." + domain(), {{"ip", {{"kieu", "trang-thai"}, {"ma", 500}}}}},
           {"app." + domain(), ip_answer({{"mien", {at("du-phong")}}})}});
    Harness page;
    page.script_bridge(bridge_with_list({at("treo"), at("loi"), at("app")}));
    page.open_start_page();
    ASSERT_TRUE(page.wait_settled(at("app") + "/", 20s)) << "at " << page.uri();

    // Timed where the page's 6000 ms timer runs: from when the page armed it,
    // just before the call, the hanging probe settles no sooner than 6 s
    // later. (From the call itself it may be a little less: a loaded machine
    // can hold the page between arming the timer and calling. The stand-in's
    // arrival times include the connection and the TLS handshake, which the
    // timer also covers: they serve for order only.)
    const auto probes = page.fetches("/ip");
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].url, at("treo") + "/ip");
    EXPECT_EQ(probes[1].url, at("loi") + "/ip");
    EXPECT_EQ(probes[2].url, at("app") + "/ip");
    ASSERT_TRUE(probes[0].end && probes[1].end && probes[2].end);
    EXPECT_FALSE(probes[0].ok) << "the hanging server answered";
    ASSERT_TRUE(probes[0].timer_before) << "no time-out was armed before the hanging probe";
    EXPECT_GE(*probes[0].end - *probes[0].timer_before, 5999.0) << "the hanging server was given up before 6 s";
    // That timer is this probe's time-out: the last one armed before the call, for 6000 ms.
    EXPECT_EQ(probes[0].timer_before_ms, 6000.0) << "the timer armed before the hanging probe is not its time-out";
    // One attempt at a time, each after the one before has settled.
    EXPECT_GE(probes[1].start, *probes[0].end);
    EXPECT_GE(probes[2].start, *probes[1].end);
    EXPECT_TRUE(probes[1].ok && probes[2].ok);  // a 500 is a reply: only its status fails it
    const auto arrived = requests("/ip");
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_EQ(arrived[0].host, "treo." + domain());
    EXPECT_EQ(arrived[1].host, "loi." + domain());
    EXPECT_EQ(arrived[2].host, "app." + domain());
    // The failed status moved on at its reply, not at its time-out: it
    // resolved (checked above) and the next probe began after it settled.

    // No history entry: the start page was replaced.
    EXPECT_EQ(page.js("return history.length;"), Json(1));
    EXPECT_FALSE(webkit_web_view_can_go_back(page.view()));
    const auto saved = page.calls("luu_ten_mien");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].args, (Json{{"ds", {at("du-phong")}}}));
    ASSERT_EQ(requests("/update/bao").size(), 1u);
    EXPECT_EQ(requests("/update/bao")[0].host, "app." + domain());
}

TEST_F(StartPage, IpBodiesTable) {
    struct Row {
        const char* name;
        Json ip;                    // the stand-in's "/ip" mode
        bool answers;
        std::optional<Json> saved;  // the `ds` luu_ten_mien receives
    };
    const Json list = {at("du-phong"), "https://evil.example", 7, {{"x", 1}}};
    const Row rows[] = {
        {"null", {{"kieu", "tra"}, {"than", nullptr}}, false, {}},
        {"0", {{"kieu", "tra"}, {"than", 0}}, false, {}},
        {"false", {{"kieu", "tra"}, {"than", false}}, false, {}},
        {"empty text", {{"kieu", "tra"}, {"than", ""}}, false, {}},
        {"not JSON", {{"kieu", "tra"}, {"than_tho", "<html>ok</html>"}}, false, {}},
        {"object without mien", {{"kieu", "tra"}, {"than", Json::object()}}, true, {}},
        {"mien empty", {{"kieu", "tra"}, {"than", {{"mien", Json::array()}}}}, true, {}},
        {"mien a text", {{"kieu", "tra"}, {"than", {{"mien", "x"}}}}, true, {}},
        {"mien a list", {{"kieu", "tra"}, {"than", {{"mien", list}}}}, true, Json{{"ds", list}}},
        {"a true value without object", {{"kieu", "tra"}, {"than", 1}}, true, {}},
    };
    Harness page;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        forget_requests();
        serve({{"app." + domain(), {{"ip", row.ip}}}});
        page.script_bridge(bridge_with_list({at("app")}));
        page.open_start_page();
        if (row.answers) {
            EXPECT_TRUE(page.wait_settled(at("app") + "/")) << "at " << page.uri();
            EXPECT_EQ(page.calls("tin_vo").size(), 1u);
        } else {
            ASSERT_TRUE(pump_until([&] { return page.waiting(); }));
            EXPECT_TRUE(page.calls("tin_vo").empty());
            EXPECT_TRUE(requests("/update/bao").empty());
        }
        const auto saved = page.calls("luu_ten_mien");
        if (row.saved) {
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved[0].args, *row.saved);
        } else {
            EXPECT_TRUE(saved.empty());
        }
        EXPECT_EQ(requests("/ip").size(), 1u);
    }
}

TEST_F(StartPage, SlowBodyAfterAnEarlyHeadIsWaitedFor) {
    serve({{"cham." + domain(), {{"ip", {{"kieu", "than-cham"}, {"tre_ms", 6800}, {"than", {{"mien", {at("app")}}}}}}}}});
    Harness page;
    page.script_bridge(bridge_with_list({at("cham")}));
    const auto start = Clock::now();
    page.open_start_page();
    ASSERT_TRUE(page.wait_settled(at("cham") + "/", 15s)) << "at " << page.uri();
    EXPECT_GE(Clock::now() - start, 6500ms);
    ASSERT_EQ(page.calls("luu_ten_mien").size(), 1u);
    EXPECT_EQ(page.calls("luu_ten_mien")[0].args, (Json{{"ds", {at("app")}}}));
}

TEST_F(StartPage, RetryEveryFiveSecondsOneAttemptPerTrigger) {
    serve({{"loi." + domain(), {{"ip", {{"kieu", "trang-thai"}, {"ma", 500}}}}}});
    Harness page;
    // The list comes after 300 ms, so every attempt is running for a while.
    page.script_bridge(bridge_with_list({at("loi")}, {{"ds_ten_mien", {{"tra", {at("loi")}}, {"tre_ms", 300}}},
                                                      {"xuat_chan_doan", {{"tra", "/tmp/chan-doan.zip"}}}}));
    const Json& en = text_table().at("en");
    page.open_start_page();

    // Triggers during an attempt change nothing.
    EXPECT_TRUE(page.connecting());
    page.js("window.dispatchEvent(new Event('online')); document.getElementById('thu-lai').click();");
    ASSERT_TRUE(pump_until([&] { return page.waiting(); }));
    EXPECT_EQ(page.calls("ds_ten_mien").size(), 1u);
    EXPECT_EQ(requests("/ip").size(), 1u);
    EXPECT_EQ(page.text_of("ghi").rfind(en["cuoi"].get<std::string>(), 0), 0u) << page.text_of("ghi");

    // The diagnostics button shows the saved path; the next failure the time.
    page.js("document.getElementById('chan-doan').click(); await new Promise(r => setTimeout(r, 50));");
    EXPECT_EQ(page.text_of("ghi"), en["luu"].get<std::string>() + "/tmp/chan-doan.zip");

    // The timed retry, 5 s after the failure, on the page's own clock: the
    // failure is the probe's settling, the timer starts after it.
    ASSERT_TRUE(pump_until([&] { return page.calls("ds_ten_mien").size() == 2; }, 15s));
    ASSERT_EQ(page.fetches("/ip").size(), 1u);
    ASSERT_TRUE(page.fetches("/ip")[0].end);
    EXPECT_GE(page.calls("ds_ten_mien")[1].t - *page.fetches("/ip")[0].end, 4999.0);
    ASSERT_TRUE(pump_until([&] { return page.waiting(); }));
    EXPECT_EQ(page.text_of("ghi").rfind(en["cuoi"].get<std::string>(), 0), 0u) << page.text_of("ghi");

    // A click 2.5 s into the wait starts an attempt at once and replaces the
    // pending retry: the next timed one comes 5 s after this attempt's failure.
    // The 2.5 s run on the page's own clock from the failure, beside the
    // pending retry's timer (due at 5 s): due first, the click comes first
    // however slowly the harness gets there, unless it was held past 4.5 s.
    ASSERT_TRUE(pump_until([&] {
        const auto f = page.fetches("/ip");
        return f.size() == 2 && f[1].end;
    }));
    const double second_failure = *page.fetches("/ip")[1].end;
    const Json late = page.js("const wait = " + std::to_string(second_failure) +
                              " + 2500 - performance.now(); if (wait < -2000) return true;"
                              " await new Promise(r => setTimeout(r, Math.max(0, wait)));"
                              " document.getElementById('thu-lai').click(); return false;");
    if (late == Json(true)) GTEST_SKIP() << "the harness reached the page 4.5 s after the failure: nothing to judge";
    ASSERT_TRUE(pump_until([&] { return page.calls("ds_ten_mien").size() >= 3; }, 15s));
    ASSERT_TRUE(pump_until([&] { return page.waiting(); }));
    pump_until([&] { return page.calls("ds_ten_mien").size() == 4; }, 15s);
    const auto calls = page.calls("ds_ten_mien");
    ASSERT_EQ(calls.size(), 4u);
    const auto probes = page.fetches("/ip");
    ASSERT_GE(probes.size(), 3u);  // the fourth attempt's may have begun
    ASSERT_TRUE(probes[1].end && probes[2].end);
    // The click's attempt came 2.5 s into the wait (no sooner), and the next
    // call is 5 s after its failure: the cancelled retry, due 5 s after the
    // second failure, never ran.
    EXPECT_GE(calls[2].t - *probes[1].end, 2499.0);
    EXPECT_GE(calls[3].t - *probes[2].end, 4999.0) << "the cancelled retry ran";
    EXPECT_TRUE(pump_until([] { return requests("/ip").size() == 4; }, 5s));
    pump_for(300ms);
    EXPECT_EQ(requests("/ip").size(), 4u);
}

TEST_F(StartPage, ReportQueryIsEscapedAndOutlivesTheNavigation) {
    serve({{"app." + domain(), ip_answer(Json::object())}});
    Harness page;
    page.script_bridge(bridge_with_list(
        {at("app")}, {{"tin_vo", {{"tra", {{"ban", "1.2.3-beta+x y&z/\xc3\xa4"}, {"he", "linux"}, {"kt", "x86_64"}}}}}}));
    page.open_start_page();
    ASSERT_TRUE(page.wait_settled(at("app") + "/")) << "at " << page.uri();
    ASSERT_TRUE(pump_until([] { return !requests("/update/bao").empty(); }, 5s));
    const auto reports = requests("/update/bao");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].path, "/update/bao?ban=1.2.3-beta%2Bx%20y%26z%2F%C3%A4&he=linux&kt=x86_64&buoc=mo");

    // tin_vo refused: no report, and the page still goes.
    forget_requests();
    page.script_bridge(bridge_with_list({at("app")}, {{"tin_vo", {{"loi", "refused"}}}}));
    page.open_start_page();
    ASSERT_TRUE(page.wait_settled(at("app") + "/")) << "at " << page.uri();
    pump_for(500ms);
    EXPECT_TRUE(requests("/update/bao").empty());
}

TEST_F(StartPage, WithoutTheListTheMakersOriginAloneIsTried) {
    serve({{origin_host(), ip_answer(Json::object())}});
    const Json bridges[] = {{{"khong_co_api", true}}, {{"lenh", {{"ds_ten_mien", {{"loi", "refused"}}}}}}};
    Harness page;
    for (const auto& bridge : bridges) {
        SCOPED_TRACE(bridge.dump());
        forget_requests();
        page.script_bridge(bridge);
        page.open_start_page();
        EXPECT_TRUE(page.wait_settled(origin() + "/")) << "at " << page.uri();
        const auto probes = requests("/ip");
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].host, origin_host());
    }
}

TEST(CannotConnectPage, AnswersEveryPathThatNamesNoPage) {
    Harness page;
    for (const std::string path : {"/", "/nope", "/a/b"}) {
        SCOPED_TRACE(path);
        page.load(std::string(host::kLocalPageScheme) + "://" + host::kLocalPageHost + path);
        const Json shown = page.js(R"(return {h: document.querySelector('h1') && document.querySelector('h1').textContent,
            lang: document.documentElement.lang, title: document.title,
            scripts: document.scripts.length, p: document.querySelector('p') && document.querySelector('p').textContent};)");
        EXPECT_EQ(shown["h"], "Không kết nối được");
        EXPECT_EQ(shown["p"], "Máy chưa vào được mạng, hoặc máy chủ đang bận. Kiểm tra kết nối rồi mở lại ứng dụng.");
        EXPECT_EQ(shown["lang"], "vi");
        EXPECT_EQ(shown["title"], "Mirovanta");
        EXPECT_EQ(shown["scripts"], 0);
    }
}

// The web application's stand-in, reached the way the start page reaches it.
struct OnTheApplication : ::testing::Test {
    Harness page;
    void SetUp() override {
        forget_requests();
        serve({{"app." + domain(), ip_answer(Json::object())}});
        page.script_bridge(bridge_with_list({at("app")}));
        page.open_start_page();
        ASSERT_TRUE(page.wait_settled(at("app") + "/")) << "at " << page.uri();
    }
};

TEST_F(OnTheApplication, NoSecondWindowAndForeignAddressesGoOutside) {
    const int toplevels = static_cast<int>(g_list_length(gtk_window_list_toplevels()));
    page.js(R"(window.open(')" + at("app") + R"(/khac');
        const a = document.createElement('a'); a.href = 'https://example.com/x'; a.target = '_blank';
        document.body.appendChild(a); a.click();
        await new Promise(r => setTimeout(r, 300));)");
    pump_until([&] { return page.opener().opened().size() >= 2; }, 3s);
    EXPECT_EQ(page.opener().opened(), (std::vector<std::string>{at("app") + "/khac", "https://example.com/x"}));
    EXPECT_GE(page.new_window_requests(), 2);
    EXPECT_EQ(static_cast<int>(g_list_length(gtk_window_list_toplevels())), toplevels);
    EXPECT_EQ(page.uri(), at("app") + "/");

    // A plain link off the maker's domain, and http on it: refused here, opened outside.
    page.opener().clear();
    page.js("location.href = 'http://app." + domain() + "/x'; await new Promise(r => setTimeout(r, 300));");
    pump_for(200ms);
    EXPECT_EQ(page.uri(), at("app") + "/");
    EXPECT_EQ(page.opener().opened(), std::vector<std::string>{"http://app." + domain() + "/x"});
}

TEST_F(OnTheApplication, DownloadTakesAFreeNameAndReportsOnce) {
    const fs::path downloads = g_root / "Tai-ve";
    fs::create_directories(downloads);
    std::ofstream(downloads / "bao-cao.txt") << "cu";
    page.js(R"(const a = document.createElement('a'); a.href = '/tep/bao-cao.txt'; a.download = '';
        document.body.appendChild(a); a.click();)");
    auto da_tai = [&] {
        std::vector<Json> out;
        for (const auto& e : page.app().emitted())
            if (e.name == kSuKienDaTai) out.push_back(e.payload);
        return out;
    };
    ASSERT_TRUE(pump_until([&] { return !da_tai().empty(); }, 10s));
    pump_for(500ms);
    const auto events = da_tai();
    ASSERT_EQ(events.size(), 1u);
    const fs::path saved = downloads / "bao-cao (2).txt";
    EXPECT_EQ(events[0], (Json{{"duong", saved.string()}, {"ok", true}}));
    EXPECT_EQ(read_text(saved), "noi dung bao-cao.txt\n");
    EXPECT_EQ(read_text(downloads / "bao-cao.txt"), "cu");
}

// Downloads for which WebKit proposes an empty name: a file its server names
// "", an address whose path has no last component, and a blob the page made.
// Each is saved under the default name, numbered once that name is taken.
TEST_F(OnTheApplication, DownloadsWithoutAProposedNameTakeTheDefaultName) {
    const fs::path downloads = g_root / "Tai-ve";
    fs::create_directories(downloads);
    for (const auto& entry : fs::directory_iterator(downloads))
        if (entry.path().filename().string().starts_with("mirovanta-tai-ve")) fs::remove(entry.path());
    struct Case {
        std::string what;
        std::string href;  // a script expression
        std::string saved_as;
        std::string starts_with;  // the saved bytes
    };
    const std::vector<Case> cases = {
        {"named \"\" by its server", "'/tep/'", "mirovanta-tai-ve", "noi dung \n"},
        {"the path \"/\"", "'/'", "mirovanta-tai-ve (2)", "<!doctype html>"},
        {"a blob of the page", "URL.createObjectURL(new Blob(['tu trang']))", "mirovanta-tai-ve (3)", "tu trang"},
    };
    auto da_tai = [&] {
        std::vector<Json> out;
        for (const auto& e : page.app().emitted())
            if (e.name == kSuKienDaTai) out.push_back(e.payload);
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = da_tai().size();
        const std::size_t asked = page.proposed().size();
        page.js("const a = document.createElement('a'); a.href = " + c.href +
                "; a.download = ''; document.body.appendChild(a); a.click(); a.remove();");
        ASSERT_TRUE(pump_until([&] { return da_tai().size() > before; }, 10s));
        pump_for(300ms);
        ASSERT_EQ(page.proposed().size(), asked + 1);
        EXPECT_EQ(page.proposed().back(), "");
        const auto events = da_tai();
        ASSERT_EQ(events.size(), before + 1);
        const fs::path saved = downloads / c.saved_as;
        EXPECT_EQ(events.back(), (Json{{"duong", saved.string()}, {"ok", true}}));
        EXPECT_EQ(read_text(saved).substr(0, c.starts_with.size()), c.starts_with);
        EXPECT_EQ(page.uri(), at("app") + "/");
    }
}

// ---------------------------------------------------------------- the run

bool start_stand_in() {
    g_stand_in_dir = g_root / "nguon";
    const std::string script = std::string(VO_SOURCE_DIR) + "/tests/stand-ins/nguon/server.js";
    std::vector<std::string> args = {"node", script, "--thu-muc", g_stand_in_dir.string(), "--mien", domain()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&g_stand_in, "node", nullptr, nullptr, argv.data(), environ) != 0) return false;
    const fs::path ready = g_stand_in_dir / "san-sang.json";
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(ready)) return false;
    const auto info = Json::parse(read_text(ready));
    g_proxy_port = info["proxy"].get<int>();
    GError* error = nullptr;
    g_certificate = g_tls_certificate_new_from_file(info["chung_chi"].get<std::string>().c_str(), &error);
    if (!g_certificate) {
        std::fprintf(stderr, "certificate: %s\n", error ? error->message : "?");
        if (error) g_error_free(error);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases (CTest's discovery) needs neither a display nor the stand-in.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    std::string pattern = (fs::temp_directory_path() / "vo-khoi-dong-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 2;
    g_root = pattern;
    // Nothing of the real user's: a home of this run, its Downloads folder named.
    setenv("HOME", g_root.c_str(), 1);
    for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_STATE_HOME", ".local/state"},
                                    std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_CACHE_HOME", ".cache"}}) {
        fs::create_directories(g_root / sub);
        setenv(name, (g_root / sub).c_str(), 1);
    }
    std::ofstream(g_root / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Tai-ve\"\n";

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    int result = 1;
    if (start_stand_in()) {
        result = RUN_ALL_TESTS();
    } else {
        std::fprintf(stderr, "the stand-in origin did not start\n");
    }
    if (g_stand_in > 0) {
        kill(g_stand_in, SIGTERM);
        waitpid(g_stand_in, nullptr, 0);
    }
    if (g_certificate) g_object_unref(g_certificate);
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return result;
}
