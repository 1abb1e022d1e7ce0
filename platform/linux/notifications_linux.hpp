// Desktop notifications on Linux: freedesktop notifications through libnotify.
#pragma once

#include "platform/host.hpp"
#include "platform/notifications.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace host::linux_host {

// The body as the notification protocol's markup carries plain text: '&', '<'
// and '>' as entities, so a server that renders markup shows the text as
// written and no text can open a link or an image.
std::string escape_body_markup(std::string_view text);

// Shows each notification from a short-lived thread of its own, the body
// escaped when the server renders body markup.
class LibnotifyNotifications final : public host::Notifications {
public:
    Status show(const std::string& title, const std::string& body) override;
};

// The facility: on init names the application for libnotify (the application
// identifier) and registers LibnotifyNotifications.
std::unique_ptr<host::Facility> make_notification_facility();

}  // namespace host::linux_host
