// A D-Bus daemon of the test's own, so tests of the Linux desktop services
// (the tray on the session bus, keep-awake on the system bus) never reach the
// machine's real buses.
#pragma once

#include <string>
#include <sys/types.h>

namespace testhost {

class PrivateDbus {
public:
    // Starts `dbus-daemon --session` and points `address_variable` (for
    // example "DBUS_SESSION_BUS_ADDRESS" or "DBUS_SYSTEM_BUS_ADDRESS") of this
    // process at it. address() is empty when the daemon could not be started.
    explicit PrivateDbus(const char* address_variable);
    ~PrivateDbus();
    PrivateDbus(const PrivateDbus&) = delete;
    PrivateDbus& operator=(const PrivateDbus&) = delete;

    const std::string& address() const { return address_; }

private:
    pid_t pid_ = 0;
    std::string address_;
};

}  // namespace testhost
