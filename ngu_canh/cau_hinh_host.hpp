// The host's configuration record filled from the compiled context: identity,
// page settings and scripts, the icon, the page table and the grant check.
#pragma once

#include "ngu_canh/ngu_canh.hpp"
#include "platform/host.hpp"

#include <memory>

// The record keeps `ngu_canh` alive: its page lookup and grant check read it
// on any host thread, which is safe since the context is read-only.
host::AppConfig cau_hinh_host(std::shared_ptr<const NguCanhApp> ngu_canh);
