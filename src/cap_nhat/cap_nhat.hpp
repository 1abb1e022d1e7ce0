// The update thread.
#pragma once

#include "platform/host.hpp"

#include <memory>

// Body of the update thread: the start-up self-update, then the first engine
// launch, then a check every 10,800 s.
void luong_cap_nhat(std::shared_ptr<host::App> app);
