#include "src/lenh.hpp"

// The commands are wired with the page bridge; until then every command gets
// the host's own "not handled" answer rather than a made-up value.
host::CommandResult xu_ly_lenh(host::App&, const host::Invocation& lenh) {
    return std::unexpected(host::command_not_handled(lenh.command));
}
