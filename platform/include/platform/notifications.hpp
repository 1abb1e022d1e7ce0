// The desktop-notification facility. When initialised it registers itself in
// the host's state registry as host::Notifications.
#pragma once

#include "platform/host.hpp"

#include <string>

namespace host {

class Notifications {
public:
    virtual ~Notifications() = default;

    // Shows a notification of the application with everything but its texts at
    // the facility's defaults. Returns at once: the display runs on the
    // facility's own time. Success when the facility took the notification.
    // Any thread.
    virtual Status show(const std::string& title, const std::string& body) = 0;
};

}  // namespace host
