// The engine watchdog thread and keep-awake.
#pragma once

#include "platform/host.hpp"

#include <memory>

// Body of the engine watchdog thread: every 30 s probes the engine, keeps the
// open-profile count, switches keep-awake, updates the tray tooltip and
// relaunches a silent engine. Never returns.
void luong_canh_may_chay(std::shared_ptr<host::App> app);

// The watchdog's own counts, both 0 at start.
struct TrangThaiCanh {
    unsigned so_lo = 0;      // probes in a row without a usable answer
    unsigned so_bat_lai = 0;  // relaunches since the engine last answered, at most 5
};

// One cycle of the watchdog: the 30 s sleep, then the probe and what follows.
void chu_ky_canh_may_chay(host::App& app, TrangThaiCanh& trang_thai);

// Makes or releases the keep-awake request; logs and calls the system only
// when the wanted state changes. Called only from the watchdog thread.
void dat_giu_may_thuc(host::App& app, bool muon);

// DANG_GIU_THUC: whether the keep-awake request is in force.
bool dang_giu_may_thuc();
