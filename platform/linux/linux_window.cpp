// A web-view window: a GtkWindow holding one WebKitWebView.
//
// GTK measures in logical pixels; the host interface speaks physical pixels,
// so every size and position is scaled by the window's scale factor here.
#include "linux_host.hpp"
#include "linux_platform.hpp"
#include "platform/os.hpp"
#include "webkit_compat.hpp"

#include "platform/url.hpp"
#include "platform/page_bridge.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

namespace host::linux_host {

namespace {

using WeakWindow = std::weak_ptr<LinuxWindow>;

// Every GLib callback of a window reaches it through a weak pointer: a signal
// that arrives after the window is gone is dropped.
template <class R, class F>
R with_window(gpointer data, const char* where, R fallback, F&& body) noexcept {
    return glib::guarded<R>(where, fallback, [&]() -> R {
        auto window = static_cast<WeakWindow*>(data)->lock();
        if (!window) return fallback;
        return body(*window);
    });
}

struct UserScriptDeleter {
    void operator()(WebKitUserScript* script) const noexcept { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptDeleter>;

void add_start_script(WebKitUserContentManager* manager, const std::string& source) {
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

// Same scheme, host and port.
bool same_origin(const std::string& a, const std::string& b) {
    auto x = parse_url(a);
    auto y = parse_url(b);
    return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::string uri_of(WebKitURIRequest* request) {
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? std::string(uri) : std::string();
}

// Per download: the window that started it, its address, and whether its end
// has been reported (WebKitGTK signals "finished" after "failed").
struct DownloadWatch {
    WeakWindow window;
    std::string url;
    bool reported = false;
};

constexpr const char* kDownloadWatchKey = "vo-download-watch";

DownloadWatch* watch_of(WebKitDownload* download) {
    return static_cast<DownloadWatch*>(g_object_get_data(G_OBJECT(download), kDownloadWatchKey));
}

// http, https and blob: the addresses whose main-frame loads the handler
// decides at their response, when the main frame can be told from the others.
bool is_decided_at_response(const std::string& url) {
    const glib::CharPtr scheme(g_uri_parse_scheme(url.c_str()));
    if (!scheme) return false;
    const std::string_view name = scheme.get();
    return name == "http" || name == "https" || name == "blob";
}

// Judgements of web navigations kept for their loads to take: enough for the
// navigations a page starts before its main frame's load begins.
constexpr std::size_t kJudgedKept = 16;

std::string digest_of(const std::string& url) {
    const glib::CharPtr digest(g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                                           reinterpret_cast<const guchar*>(url.data()), url.size()));
    return digest ? std::string(digest.get()) : std::string();
}

std::int32_t to_logical(std::int64_t physical, int scale) {
    return static_cast<std::int32_t>(std::lround(static_cast<double>(physical) / scale));
}

}  // namespace

LinuxWindow::LinuxWindow(std::weak_ptr<LinuxApp> app, WindowSpec spec) : app_(std::move(app)), spec_(std::move(spec)) {}

LinuxWindow::~LinuxWindow() {
    connections_.clear();
    if (!destroyed_ && window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

Result<std::shared_ptr<LinuxWindow>> LinuxWindow::create(const std::shared_ptr<LinuxApp>& app, const WindowSpec& spec) {
    std::shared_ptr<LinuxWindow> window(new LinuxWindow(app, spec));
    if (auto built = window->build(); !built) {
        window->connections_.clear();
        if (window->window_) gtk_widget_destroy(GTK_WIDGET(window->window_.get()));
        window->destroyed_ = true;
        return std::unexpected(built.error());
    }
    return window;
}

Status LinuxWindow::build() {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application is gone"));
    if (spec_.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (!(spec_.width > 0 && spec_.height > 0)) return std::unexpected(std::string("a window needs a positive size"));

    // The scripts: the host's global page scripts first, then the window's own.
    auto manager = glib::Object<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (app->context().page_settings.global_api) {
        // The first global script is the host's page API, which this host's
        // web-process extension installs in each top frame itself.
        const auto& scripts = app->context().global_page_scripts;
        for (std::size_t i = 1; i < scripts.size(); ++i) add_start_script(manager.get(), scripts[i]);
    }
    for (const auto& script : spec_.start_scripts) add_start_script(manager.get(), script);

    view_ = glib::Object<WebKitWebView>::retain(WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context(), "user-content-manager", manager.get(), nullptr)));
    if (!view_) return std::unexpected(std::string("cannot create the web view"));

    window_ = glib::Object<GtkWindow>::retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    if (!window_) return std::unexpected(std::string("cannot create the window"));
    GtkWindow* w = window_.get();
    gtk_window_set_title(w, spec_.title.c_str());
    gtk_window_set_default_size(w, static_cast<gint>(std::lround(spec_.width)),
                                static_cast<gint>(std::lround(spec_.height)));
    if (spec_.min_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<gint>(std::lround(spec_.min_size->first));
        hints.min_height = static_cast<gint>(std::lround(spec_.min_size->second));
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(w, spec_.resizable ? TRUE : FALSE);
    if (spec_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view_.get()));
    if (!spec_.minimizable || !spec_.maximizable) {
        // GTK has no per-button switch: a dialog type hint, and the window
        // manager functions it may offer, which X11 window managers honour.
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_widget_realize(GTK_WIDGET(w));
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
            int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
            if (spec_.resizable) functions |= GDK_FUNC_RESIZE;
            if (spec_.minimizable) functions |= GDK_FUNC_MINIMIZE;
            if (spec_.maximizable) functions |= GDK_FUNC_MAXIMIZE;
            gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
        }
    }

    const WeakWindow self = weak_from_this();
    auto keep = [this](gpointer instance, gulong id) { connections_.emplace_back(instance, id); };

    keep(view_.get(), glib::connect_owned(view_.get(), "user-message-received",
                                          +[](WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept
                                              -> gboolean {
                                              return with_window<gboolean>(data, "page message", FALSE,
                                                                           [&](LinuxWindow& win) {
                                                                               return win.on_user_message(message)
                                                                                          ? TRUE
                                                                                          : FALSE;
                                                                           });
                                          },
                                          self));

    keep(w, glib::connect_owned(w, "delete-event",
                                +[](GtkWidget*, GdkEvent*, gpointer data) noexcept -> gboolean {
                                    return with_window<gboolean>(data, "delete-event", FALSE, [](LinuxWindow& win) {
                                        return win.on_delete() ? TRUE : FALSE;
                                    });
                                },
                                self));
    keep(w, glib::connect_owned(w, "destroy",
                                +[](GtkWidget*, gpointer data) noexcept {
                                    with_window<int>(data, "destroy", 0, [](LinuxWindow& win) {
                                        win.on_destroy();
                                        return 0;
                                    });
                                },
                                self));
    keep(w, glib::connect_owned(w, "window-state-event",
                                +[](GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept -> gboolean {
                                    return with_window<gboolean>(data, "window-state-event", FALSE,
                                                                 [event](LinuxWindow& win) {
                                                                     win.on_state(event->new_window_state);
                                                                     return FALSE;
                                                                 });
                                },
                                self));
    WebKitWebView* v = view_.get();
    // Every event of the web view's, before the view itself handles it.
    keep(v, glib::connect_owned(v, "event",
                                +[](GtkWidget*, GdkEvent* event, gpointer data) noexcept -> gboolean {
                                    return with_window<gboolean>(data, "view event", FALSE,
                                                                 [event](LinuxWindow& win) {
                                                                     win.on_input(event);
                                                                     return FALSE;
                                                                 });
                                },
                                self));
    keep(v, glib::connect_owned(v, "decide-policy",
                                +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) noexcept -> gboolean {
                                    return with_window<gboolean>(data, "decide-policy", FALSE,
                                                                 [&](LinuxWindow& win) {
                                                                     return win.on_policy(decision, type) ? TRUE : FALSE;
                                                                 });
                                },
                                self));
    keep(v, glib::connect_owned(v, "load-changed",
                                +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
                                    with_window<int>(data, "load-changed", 0, [event](LinuxWindow& win) {
                                        win.on_load_changed(event);
                                        return 0;
                                    });
                                },
                                self));
    keep(v, glib::connect_owned(v, "load-failed",
                                +[](WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                    gpointer data) noexcept -> gboolean {
                                    return with_window<gboolean>(data, "load-failed", FALSE, [&](LinuxWindow& win) {
                                        return win.on_load_failed(failing_uri, error) ? TRUE : FALSE;
                                    });
                                },
                                self));
    keep(v, glib::connect_owned(v, "create",
                                +[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept
                                    -> GtkWidget* {
                                    with_window<int>(data, "create", 0, [action](LinuxWindow& win) {
                                        win.on_create(action);
                                        return 0;
                                    });
                                    return nullptr;  // never a second web view
                                },
                                self));

    const std::string address = std::string(kPageScheme) + "://" + kPageHost + "/" + spec_.page;
    webkit_web_view_load_uri(v, address.c_str());

    gtk_widget_show(GTK_WIDGET(v));
    if (spec_.visible) gtk_widget_show(GTK_WIDGET(w));
    return {};
}

Status LinuxWindow::usable() const {
    if (auto app = app_.lock(); app && !app->on_main_thread())
        return std::unexpected("window " + spec_.label + " used off the main thread");
    if (destroyed_ || !window_) return std::unexpected("window " + spec_.label + " is gone");
    return {};
}

int LinuxWindow::scale() const {
    const int factor = gtk_widget_get_scale_factor(GTK_WIDGET(window_.get()));
    return factor > 0 ? factor : 1;
}

// ---------------------------------------------------------------- signals

bool LinuxWindow::on_delete() {
    // The user's close button and close() come here alike; true keeps the window.
    if (destroyed_) return false;
    auto app = app_.lock();
    if (!app) return false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    app->deliver_window_event(spec_.label, event);
    return event.close_prevented();
}

void LinuxWindow::on_destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    auto self = shared_from_this();  // the app's map may hold the last reference
    if (auto app = app_.lock()) {
        WindowEvent event;
        event.kind = WindowEvent::Kind::destroyed;
        app->deliver_window_event(spec_.label, event);
        app->forget_window(spec_.label, this);
    }
}

bool LinuxWindow::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (destroyed_) return false;
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const std::string url = uri_of(action ? webkit_navigation_action_get_request(action) : nullptr);
            const bool redirect = action && webkit_navigation_action_is_redirect(action) != FALSE;
            // WebKitGTK asks here for every frame alike: neither this decision
            // nor anything the web process hears before it says which frame a
            // navigation is for. Web and blob addresses are decided at the main
            // frame's response instead (below), so frames load what they like;
            // but whether the navigation is the user's is judged now, and
            // spent now, and the main frame's load of the address carries that
            // judgement, through its redirects, to where it is decided. The
            // other schemes may never reach a response, so they are asked now,
            // and since this may be a frame's navigation, what is refused may
            // go to the system's handler only when the user asked for it: a
            // navigation WebKit says comes from a gesture, after a press or a
            // key of the user's in this view, once per press or key. A
            // redirect is no navigation of its own: it goes on with the main
            // frame's load when one is under way.
            if (is_decided_at_response(url)) {
                if (!redirect) {
                    const bool by_user = is_users_gesture(action);
                    if (by_user) gesture_unspent_ = false;
                    judged_.push_back({digest_of(url), by_user});
                    if (judged_.size() > kJudgedKept) judged_.pop_front();
                }
                webkit_policy_decision_use(decision);
                return true;
            }
            bool allowed = true;
            if (spec_.on_navigation) {
                const bool by_user = redirect ? main_load_is_users(url) : is_users_gesture(action);
                allowed = spec_.on_navigation({url, by_user});
                if (!allowed && by_user) {
                    if (redirect) main_load_->handed_out = true;
                    else gesture_unspent_ = false;
                }
            }
            if (allowed) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return true;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            ask_new_window(action);
            webkit_policy_decision_ignore(decision);
            return true;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // The main frame's document, once its response is in (redirects
            // followed) and before anything of it is shown.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_compat::is_main_frame_main_resource(view_.get(), response)) return false;
            response_decided_ = true;
            const std::string url = uri_of(webkit_response_policy_decision_get_request(response));
            if (!is_decided_at_response(url) || !spec_.on_navigation) return false;
            const bool by_user = main_load_is_users(url);
            if (spec_.on_navigation({url, by_user})) return false;
            if (by_user) main_load_->handed_out = true;
            webkit_policy_decision_ignore(decision);
            return true;
        }
        default:
            return false;
    }
}

bool LinuxWindow::on_load_failed(const char* failing_uri, GError* error) {
    // Web addresses are decided at the main frame's response. One that never
    // gets a response (unreachable, a TLS failure, a port WebKit will not
    // use) is decided here instead, once, so that a refused address still
    // reaches the system's handler. Whether the response came belongs to
    // this load alone: it ends here.
    if (std::exchange(response_decided_, false)) return false;
    if (destroyed_ || !failing_uri || !spec_.on_navigation) return false;
    // Superseded by another navigation, or stopped by a decision already made.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return false;
    const std::string url = failing_uri;
    if (!is_decided_at_response(url)) return false;
    const bool by_user = main_load_is_users(url);
    if (spec_.on_navigation({url, by_user})) return false;
    if (by_user) main_load_->handed_out = true;
    // Refused: no error page of WebKit's own in the window either.
    return true;
}

bool LinuxWindow::main_load_is_users(const std::string& url) {
    if (!main_load_ || main_load_->handed_out) return false;
    // The navigation the load started with, when the address is its own; or
    // the latest navigation of this address, when another was judged after
    // the load's own before it started; else the address is a redirect's, of
    // the navigation the load started with.
    const std::string digest = digest_of(url);
    const auto& started = main_load_->started_by;
    if (started && started->digest == digest) return started->by_user;
    for (auto it = judged_.rbegin(); it != judged_.rend(); ++it) {
        if (it->digest != digest) continue;
        const bool by_user = it->by_user;
        judged_.erase(std::next(it).base());
        return by_user;
    }
    return started && started->by_user;
}

void LinuxWindow::on_load_changed(WebKitLoadEvent event) {
    if (destroyed_) return;
    // A load's judgement is its own: nothing of it carries over to the next.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) response_decided_ = false;
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            // The main frame's navigation has just been judged, the latest
            // one as a rule: the view tells no address for the load before
            // a redirect or its response.
            main_load_ = MainLoad{};
            if (!judged_.empty()) {
                main_load_->started_by = std::move(judged_.back());
                judged_.pop_back();
            }
            break;
        case WEBKIT_LOAD_REDIRECTED:
            break;
        case WEBKIT_LOAD_COMMITTED:
        case WEBKIT_LOAD_FINISHED:
            main_load_.reset();
            break;
    }
    // Only the main frame's loads are reported here. Each commit after the
    // first puts a new document in place of the old one.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // At commit the view's address is the new document's, redirects resolved.
    if (const gchar* uri = webkit_web_view_get_uri(view_.get())) committed_uri_ = uri;
    if (!std::exchange(committed_once_, true)) return;
    auto app = app_.lock();
    if (!app) return;
    WindowEvent replaced;
    replaced.kind = WindowEvent::Kind::document_replaced;
    app->deliver_window_event(spec_.label, replaced);
}

bool LinuxWindow::on_user_message(WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    if (name && std::string_view(name) == kGestureMessage) {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
            guint32 kind = 0;
            g_variant_get(parameters, "(u)", &kind);
            on_gesture_in_page(kind);
        }
        return true;
    }
    if (!name || (std::string_view(name) != kDocumentMessage && std::string_view(name) != kCallMessage))
        return false;  // not ours: WebKit tells the sender nobody handled it
    // Every call gets exactly one answer, whatever it holds; a document's
    // announcement gets none.
    std::optional<PageAnswer> answer = PageAnswer{false, "invalid page call"};
    glib::guarded_void("page message", [&] { answer = answer_user_message(name, webkit_user_message_get_parameters(message)); });
    if (!answer) return true;
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, answer->text.data(), answer->text.size(), 1);
    webkit_user_message_send_reply(
        message, webkit_user_message_new(answer->ok ? kAnswerMessage : kErrorMessage, g_variant_new_tuple(&bytes, 1)));
    return true;
}

std::optional<LinuxWindow::PageAnswer> LinuxWindow::answer_user_message(std::string_view name, GVariant* parameters) {
    auto refuse = [](std::string text) { return PageAnswer{false, std::move(text)}; };
    if (name == kDocumentMessage) {
        // A new document in the top frame; the view's commit has come first.
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(t)")))
            g_variant_get(parameters, "(t)", &document_);
        return std::nullopt;
    }
    if (name != kCallMessage) return std::nullopt;
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kCallType)))
        return refuse("invalid page call");
    auto app = app_.lock();
    if (!app || destroyed_) return refuse("the window is gone");

    guint64 document = 0;
    const gchar* address = nullptr;
    GVariant* command_bytes = nullptr;
    gboolean has_args = FALSE;
    GVariant* args_bytes = nullptr;
    g_variant_get(parameters, "(t&s@ayb@ay)", &document, &address, &command_bytes, &has_args, &args_bytes);
    const glib::VariantPtr command_owner(command_bytes);
    const glib::VariantPtr args_owner(args_bytes);
    // Both are read where they lie: the arguments are not copied before the
    // bridge has checked their bounds, nor the name before its own.
    auto view_of = [](GVariant* array) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(array, &size, 1));
        return std::string_view(data ? data : "", data ? size : 0);
    };
    // The name is bounded before it is copied; what is refused for its length
    // is answered with a text that carries none of it.
    const std::string_view name_bytes = view_of(command_bytes);
    if (name_bytes.size() > kMaxCommandBytes) return refuse(std::string(kCommandNameTooLong));
    const std::string command(name_bytes);
    const std::string_view args = view_of(args_bytes);

    // Only the document now committed, by its number and by its address.
    // (A document of no host, data: or blob:, by the whole address.)
    const std::string calling = address ? address : "";
    if (document != document_ || !(same_origin(calling, committed_uri_) || calling == committed_uri_))
        return refuse("the calling document has been replaced");
    const Caller caller{spec_.label, spec_.label, committed_uri_};
    // What the bridge hands on of the arguments (an event's payload) stays
    // these bytes, held by the message's value.
    std::shared_ptr<const void> keeper(g_variant_ref(args_bytes), g_variant_unref);
    auto result = app->call_text_from_page(
        caller, command, has_args ? std::optional<std::string_view>(args) : std::nullopt, std::move(keeper));
    // What the command did may have replaced the document: the new one hears nothing.
    if (destroyed_ || document != document_) return refuse("the calling document has been replaced");
    if (!result) return refuse(result.error());
    return PageAnswer{true, result->dump(-1, ' ', false, Json::error_handler_t::replace)};
}

void LinuxWindow::on_create(WebKitNavigationAction* action) {
    if (destroyed_) return;
    ask_new_window(action);
}

void LinuxWindow::on_input(const GdkEvent* event) {
    // A new press, touch or key ends the gesture before it, spent or not.
    auto begin = [this](Awaited awaited) {
        gesture_unspent_ = false;
        awaited_ = awaited;
    };
    switch (event->type) {
        case GDK_BUTTON_PRESS: {
            begin(Awaited::nothing);
            const guint button = event->button.button;
            if (button >= 1 && button <= 32) buttons_down_ |= guint32{1} << (button - 1);
            break;
        }
        case GDK_BUTTON_RELEASE: {
            const guint button = event->button.button;
            if (button < 1 || button > 32) break;
            const guint32 bit = guint32{1} << (button - 1);
            if ((buttons_down_ & bit) == 0) break;  // pressed elsewhere
            buttons_down_ &= ~bit;
            awaited_ = Awaited::release;
            break;
        }
        case GDK_TOUCH_BEGIN:
            begin(Awaited::nothing);
            if (touches_ < 64) ++touches_;
            break;
        case GDK_TOUCH_END:
        case GDK_TOUCH_CANCEL:
            if (touches_ == 0) break;
            --touches_;
            if (event->type == GDK_TOUCH_END) awaited_ = Awaited::release;
            break;
        case GDK_KEY_PRESS: {
            const guint16 code = event->key.hardware_keycode;
            // WebKit hands a key the page left alone to the view once more,
            // maybe after its release: the same press, by its time.
            if (code == last_key_.first && event->key.time == last_key_.second) break;
            if (code < keys_down_.size()) {
                if (keys_down_.test(code)) break;  // held: X repeats it
                keys_down_.set(code);
            }
            last_key_ = {code, event->key.time};
            begin(Awaited::key);
            break;
        }
        case GDK_KEY_RELEASE:
            if (event->key.hardware_keycode < keys_down_.size()) keys_down_.reset(event->key.hardware_keycode);
            break;
        case GDK_FOCUS_CHANGE:
            // Keys released while the view had no focus are never reported to it.
            if (!event->focus_change.in) keys_down_.reset();
            break;
        default:
            break;
    }
}

void LinuxWindow::on_gesture_in_page(guint32 kind) {
    // The page has dispatched the release or the key the view awaited: what
    // its press set off in the page (a mousedown, a blur in another frame)
    // came before, and what the click or the key sets off comes after.
    const Awaited reached = kind == 0 ? Awaited::release : kind == 1 ? Awaited::key : Awaited::nothing;
    if (reached == Awaited::nothing || reached != awaited_) return;
    awaited_ = Awaited::nothing;
    gesture_unspent_ = true;
}

bool LinuxWindow::is_users_gesture(WebKitNavigationAction* action) const {
    // WebKit's own flag is set for the host's scripts too; a press or key
    // that reached the view is what no page can make.
    return gesture_unspent_ && action && webkit_navigation_action_is_user_gesture(action) != FALSE;
}

void LinuxWindow::ask_new_window(WebKitNavigationAction* action) {
    if (!spec_.on_new_window) return;
    const std::string url = uri_of(action ? webkit_navigation_action_get_request(action) : nullptr);
    // Every new window is refused, so one asked for by the user spends the
    // gesture: a click whose script opens several hands out one of them.
    const bool by_user = is_users_gesture(action);
    if (by_user) gesture_unspent_ = false;
    spec_.on_new_window({url, by_user});
}

void LinuxWindow::watch_download(WebKitDownload* download) {
    auto* watch = new DownloadWatch{weak_from_this(), uri_of(webkit_download_get_request(download)), false};
    // The watch lives as long as the download object, past its signal handlers.
    g_object_set_data_full(G_OBJECT(download), kDownloadWatchKey, watch,
                           [](gpointer p) { delete static_cast<DownloadWatch*>(p); });
    glib::connect(download, "decide-destination",
                     (+[](WebKitDownload* d, gchar* suggested, gpointer) noexcept -> gboolean {
                         return glib::guarded<gboolean>("decide-destination", FALSE, [&]() -> gboolean {
                             auto* w = watch_of(d);
                             auto window = w ? w->window.lock() : nullptr;
                             if (!window) {
                                 webkit_download_cancel(d);
                                 return TRUE;
                             }
                             return window->on_decide_destination(d, suggested) ? TRUE : FALSE;
                         });
                     }),
                     nullptr);
    glib::connect(download, "failed", (+[](WebKitDownload* d, GError*, gpointer) noexcept {
                         glib::guarded_void("download failed", [&] {
                             auto* w = watch_of(d);
                             if (auto window = w ? w->window.lock() : nullptr) window->on_download_ended(d, false);
                         });
                     }),
                     nullptr);
    glib::connect(download, "finished", (+[](WebKitDownload* d, gpointer) noexcept {
                         glib::guarded_void("download finished", [&] {
                             auto* w = watch_of(d);
                             if (auto window = w ? w->window.lock() : nullptr) window->on_download_ended(d, true);
                         });
                     }),
                     nullptr);
}

bool LinuxWindow::on_decide_destination(WebKitDownload* download, const char* suggested_name) {
    if (!spec_.on_download) return false;  // WebKit's own choice: the Downloads folder
    auto* watch = watch_of(download);
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::requested;
    event.url = watch ? watch->url : uri_of(webkit_download_get_request(download));
    fs::path folder = os::downloads_folder(os::process_environment()).value_or(fs::path(g_get_home_dir()));
    // The web view's own proposal, untouched: the shell's name rule knows
    // what to do with an empty one.
    event.destination = folder / (suggested_name ? suggested_name : "");
    if (!spec_.on_download(event)) {
        webkit_download_cancel(download);
        return true;
    }
    webkit_compat::set_download_destination(download, event.destination);
    return true;
}

void LinuxWindow::on_download_ended(WebKitDownload* download, bool success) {
    auto* watch = watch_of(download);
    if (!watch || watch->reported) return;
    watch->reported = true;
    if (!spec_.on_download) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::finished;
    event.url = watch->url;
    event.path = webkit_compat::download_destination(download);
    event.success = success;
    (void)spec_.on_download(event);
}

// ---------------------------------------------------------------- operations

Status LinuxWindow::show() {
    if (auto ok = usable(); !ok) return ok;
    gtk_widget_show(GTK_WIDGET(window_.get()));
    return {};
}

Status LinuxWindow::hide() {
    if (auto ok = usable(); !ok) return ok;
    gtk_widget_hide(GTK_WIDGET(window_.get()));
    return {};
}

Status LinuxWindow::minimize() {
    if (auto ok = usable(); !ok) return ok;
    gtk_window_iconify(window_.get());
    return {};
}

Status LinuxWindow::unminimize() {
    if (auto ok = usable(); !ok) return ok;
    gtk_window_deiconify(window_.get());
    return {};
}

Status LinuxWindow::maximize() {
    if (auto ok = usable(); !ok) return ok;
    gtk_window_maximize(window_.get());
    return {};
}

Status LinuxWindow::set_focus() {
    if (auto ok = usable(); !ok) return ok;
    gtk_window_present(window_.get());
    return {};
}

Status LinuxWindow::close() {
    if (auto ok = usable(); !ok) return ok;
    // Sends the window a delete event, as the window manager's close button does.
    gtk_window_close(window_.get());
    return {};
}

Status LinuxWindow::destroy() {
    if (auto ok = usable(); !ok) return ok;
    gtk_widget_destroy(GTK_WIDGET(window_.get()));
    return {};
}

Result<bool> LinuxWindow::is_maximized() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

Result<bool> LinuxWindow::is_minimized() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> LinuxWindow::is_visible() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    return gtk_widget_get_visible(GTK_WIDGET(window_.get())) != FALSE;
}

Result<Position> LinuxWindow::outer_position() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(window_.get(), &x, &y);
    const int s = scale();
    return Position{x * s, y * s};
}

Result<Size> LinuxWindow::inner_size() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(window_.get(), &width, &height);
    const int s = scale();
    return Size{static_cast<std::uint32_t>(std::max(width, 0) * s), static_cast<std::uint32_t>(std::max(height, 0) * s)};
}

Status LinuxWindow::set_inner_size(Size size) {
    if (auto ok = usable(); !ok) return ok;
    const int s = scale();
    const auto width = std::max(to_logical(size.width, s), 1);
    const auto height = std::max(to_logical(size.height, s), 1);
    gtk_window_resize(window_.get(), width, height);
    return {};
}

Status LinuxWindow::set_outer_position(Position position) {
    if (auto ok = usable(); !ok) return ok;
    const int s = scale();
    gtk_window_move(window_.get(), to_logical(position.x, s), to_logical(position.y, s));
    return {};
}

Status LinuxWindow::eval(const std::string& script) {
    if (auto ok = usable(); !ok) return ok;
    webkit_compat::evaluate_script(view_.get(), script);
    return {};
}

Status LinuxWindow::send_event(const std::string& event, const PayloadText& payload) {
    if (auto ok = usable(); !ok) return ok;
    if (payload.json.empty()) return std::unexpected(std::string("an event without a payload"));
    // Two messages, in this order: the event (the document it is for, its
    // name), then its payload, whose bytes are the shared text itself (the
    // host's, or the page call's own), held until WebKit has sent them. A
    // message of all three would be written out whole once more before
    // WebKit copies it in turn.
    auto* held = new PayloadText(payload);
    glib::BytesPtr bytes(g_bytes_new_with_free_func(
        payload.json.data(), payload.json.size(), [](gpointer p) { delete static_cast<PayloadText*>(p); }, held));
    webkit_web_view_send_message_to_page(
        view_.get(),
        webkit_user_message_new(kEventMessage, g_variant_new("(t@ay)", document_,
                                                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, event.data(),
                                                                                       event.size(), 1))),
        nullptr, nullptr, nullptr);
    webkit_web_view_send_message_to_page(
        view_.get(),
        webkit_user_message_new(kEventPayloadMessage, g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE)),
        nullptr, nullptr, nullptr);
    return {};
}

Result<std::string> LinuxWindow::url() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    const gchar* uri = webkit_web_view_get_uri(view_.get());
    return uri ? std::string(uri) : std::string();
}

Result<std::string> LinuxWindow::document_url() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    return committed_uri_;
}

Status LinuxWindow::unmaximize() {
    if (auto ok = usable(); !ok) return ok;
    gtk_window_unmaximize(window_.get());
    return {};
}

Status LinuxWindow::start_dragging() {
    if (auto ok = usable(); !ok) return ok;
    // Asked by a page, not from inside a GDK event: the drag starts at the
    // pointer's place with the primary button, as a press there would.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get()));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("start_dragging: no pointer"));
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_.get(), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

Result<bool> LinuxWindow::is_focused() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    return gtk_window_is_active(window_.get()) != FALSE;
}

Result<std::string> LinuxWindow::title() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    const gchar* text = gtk_window_get_title(window_.get());
    return text ? std::string(text) : std::string();
}

Result<double> LinuxWindow::scale_factor() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    return static_cast<double>(scale());
}

Result<Position> LinuxWindow::inner_position() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!surface) return outer_position();  // not realised: no frame yet
    gint x = 0;
    gint y = 0;
    gdk_window_get_origin(surface, &x, &y);
    const int s = scale();
    return Position{x * s, y * s};
}

Result<Size> LinuxWindow::outer_size() {
    if (auto ok = usable(); !ok) return std::unexpected(ok.error());
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!surface) return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    const int s = scale();
    return Size{static_cast<std::uint32_t>(std::max(frame.width, 0) * s),
                static_cast<std::uint32_t>(std::max(frame.height, 0) * s)};
}

}  // namespace host::linux_host
