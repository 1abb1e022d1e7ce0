// The real desktop host on Linux: GTK 3 and WebKitGTK 4.1.
#pragma once

#include "platform/host.hpp"

#include <memory>

namespace host::linux_host {

// `argc`/`argv` are the process's; the platform keeps them as the launch arguments.
std::unique_ptr<host::Platform> make_platform(int argc, char** argv);

// The local page origin's scheme and host: pages are served at vo://localhost/<page>.
inline constexpr const char* kPageScheme = "vo";
inline constexpr const char* kPageHost = "localhost";

}  // namespace host::linux_host
