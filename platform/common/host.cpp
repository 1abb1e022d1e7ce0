#include "platform/host.hpp"

#include <cstdio>
#include <cstdlib>

namespace host {

std::string command_not_handled(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string command_refused(std::string_view command) {
    return std::string(command) + " not allowed. Command not found or not granted to this window and origin";
}

void App::missing_state(const char* type_name) {
    std::fprintf(stderr, "state not managed for type `%s`; register it with the host before use\n", type_name);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace host
