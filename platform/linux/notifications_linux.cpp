/*
 * Shows desktop notifications through libnotify. The facility's init names the application to
 * libnotify once and registers a LibnotifyNotifications as the host's Notifications service. Each
 * show call checks that libnotify is initialised, makes the title and body valid UTF-8, and passes
 * copies to a detached thread. That thread asks the server whether it renders body markup, escapes
 * the body if so, and shows the notification. Server errors are dropped there; only a failure to
 * start the thread reaches the caller.
 */
#include "notifications_linux.hpp"

#include "glib_ptr.hpp"

#include <libnotify/notify.h>

#include <system_error>
#include <thread>

namespace host::linux_host {

namespace {

// A text the bus can carry: D-Bus strings must be valid UTF-8.
std::string valid_utf8(const std::string& text) {
    glib::CharPtr valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
    return valid ? std::string(valid.get()) : std::string();
}

// The server is asked on every notification, not once; the list and each of its strings are freed
// with g_free.
bool server_renders_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* it = caps; it; it = it->next) {
        if (g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

void show_now(const std::string& title, const std::string& body) {
    // Escaping only for a markup server: a plain-text server would otherwise show "&amp;" as
    // written.
    const std::string shown_body = server_renders_body_markup() ? escape_body_markup(body) : body;
    auto notification =
        glib::Object<NotifyNotification>::adopt(notify_notification_new(title.c_str(), shown_body.c_str(), nullptr));
    if (!notification) return;
    GError* error = nullptr;
    if (!notify_notification_show(notification.get(), &error) && error) g_error_free(error);
}

class NotificationFacility final : public host::Facility {
public:
    std::string_view name() const override { return "notification"; }
    Status init(App& app) override {
        // The initted check makes a second init call a no-op instead of naming the application
        // again.
        if (!notify_is_initted() && !notify_init(app.context().identifier.c_str()))
            return std::unexpected(std::string("libnotify could not be initialised"));
        app.manage<host::Notifications>(std::make_shared<LibnotifyNotifications>());
        return {};
    }
};

}  // namespace

// Traced: "a<b & c" becomes "a&lt;b &amp; c"; every other byte, quotes included, is copied
// unchanged.
std::string escape_body_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

Status LibnotifyNotifications::show(const std::string& title, const std::string& body) {
    if (!notify_is_initted()) return std::unexpected(std::string("libnotify is not initialised"));
    try {
        // The strings are made valid here and captured by value, so the thread owns its copies
        // after show returns; nobody joins it.
        std::thread([title = valid_utf8(title), body = valid_utf8(body)] { show_now(title, body); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the notification thread: ") + e.what());
    }
    return {};
}

std::unique_ptr<host::Facility> make_notification_facility() { return std::make_unique<NotificationFacility>(); }

}  // namespace host::linux_host
