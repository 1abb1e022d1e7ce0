// Start at log-on: whether the program starts with the user's session, with the
// launch arguments the facility was set up with.
#pragma once

#include "platform/host.hpp"

namespace host {

// The facility registers this interface in the host's state registry when it
// is initialised; the shell finds it with app.try_state<host::Autostart>().
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

}  // namespace host
