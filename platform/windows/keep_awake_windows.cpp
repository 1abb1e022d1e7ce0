// Keep-awake on Windows: the execution state of the thread that asks (the
// shell switches it from its watchdog thread alone; the state ends with that
// thread). The system stays out of sleep while ES_SYSTEM_REQUIRED is held
// continuously; the display may still turn off.
#include "platform/os_power.hpp"

#include <windows.h>

#include <mutex>

namespace os {

namespace {

std::mutex mutex;
bool held = false;
KeepAwakeHook hook;

}  // namespace

Status keep_system_awake(bool wanted) {
    std::lock_guard lock(mutex);
    if (hook) return hook(wanted);
    if (wanted == held) return {};
    const EXECUTION_STATE state = wanted ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
    if (::SetThreadExecutionState(state) == 0) return std::unexpected(last_error());
    held = wanted;
    return {};
}

void set_keep_awake_hook(KeepAwakeHook replacement) {
    std::lock_guard lock(mutex);
    hook = std::move(replacement);
}

}  // namespace os
