// The tray icon and the second launch.
#pragma once

#include "platform/host.hpp"

#include <string>
#include <vector>

// Creates the tray icon "khay" (once).
void lap_khay(host::App& app);

// The running instance's answer to a second launch: hands the arguments to the
// deep-link facility and brings window `main` forward.
void xu_ly_mo_lan_hai(host::App& app, std::vector<std::string> tham_so, std::string thu_muc_lam_viec);
