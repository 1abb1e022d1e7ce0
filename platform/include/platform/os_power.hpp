// Keep-awake: a request that keeps the system from sleeping (not the display on)
// while it is held.
#pragma once

#include "platform/os.hpp"

#include <functional>

namespace os {

// Makes (true) or releases (false) the process's keep-awake request. Making a
// request that is already held, or releasing one that is not, does nothing. An
// error when the system offers no such request (then nothing is held).
Status keep_system_awake(bool wanted);

// Replaces the system request for tests (an empty function restores it).
using KeepAwakeHook = std::function<Status(bool wanted)>;
void set_keep_awake_hook(KeepAwakeHook hook);

}  // namespace os
