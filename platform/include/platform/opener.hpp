// Opening an address with the system's default handler for its scheme.
//
// The opener facility registers this interface in the host's state registry
// when it is initialised; the shell finds it with app.try_state<host::Opener>().
#pragma once

#include "platform/host.hpp"

#include <string>

namespace host {

class Opener {
public:
    virtual ~Opener() = default;

    // Hands `url` whole, as one argument, to the handler the desktop has chosen
    // for its scheme; no program is named and no shell reads the text. Never
    // waits for the start: success when a handler was found and its start is
    // under way in the main loop, whose outcome is not reported. Main thread.
    virtual Status open_url(const std::string& url) = 0;
};

}  // namespace host
