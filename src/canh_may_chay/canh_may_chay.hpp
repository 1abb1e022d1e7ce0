// The engine watchdog thread.
#pragma once

#include "platform/host.hpp"

#include <memory>

// Body of the engine watchdog thread: every 30 s probes the engine, keeps the
// open-profile count, switches keep-awake, updates the tray tooltip and
// relaunches a silent engine. Never returns.
void luong_canh_may_chay(std::shared_ptr<host::App> app);
