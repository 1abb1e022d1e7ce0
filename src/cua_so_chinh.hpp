// Window `main`: its creation settings, the look-ups the other pieces use, and
// its placement restored from and saved to the configuration record.
#pragma once

#include "platform/host.hpp"

#include <memory>

inline constexpr const char* kNhanCuaSoChinh = "main";

// The creation settings of window `main`, with its three web-view handlers.
host::WindowSpec dac_ta_cua_so_chinh(host::App& app);

// Window `main` when it exists and carries a web view.
std::shared_ptr<host::Window> lay_cua_so_chinh(host::App& app);

// Unminimises, shows and focuses window `main`; nothing when it does not exist.
void hien_cua_so_chinh(host::App& app);

// Applies the saved placement when its test point lies on a monitor: size and
// position first, then maximised.
void khoi_phuc_vi_tri(host::App& app, host::Window& cua_so);

// Saves window `main`'s placement into "cau-hinh.json"; nothing while it is
// minimised, smaller than 200 x 200, or unchanged.
void luu_vi_tri_cua_so(host::App& app);
