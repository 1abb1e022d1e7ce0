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
    // for its scheme; no program is named and no shell reads the text. Success
    // when the handler was started. Main thread.
    virtual Status open_url(const std::string& url) = 0;
};

}  // namespace host
