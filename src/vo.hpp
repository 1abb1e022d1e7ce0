// Start-up and wiring: the entry and the start-up hook (window `main` itself is
// src/cua_so_chinh.hpp).
#pragma once

#include "platform/host.hpp"

#include <functional>
#include <memory>
#include <string>

inline constexpr const char* kThamSoTuKhoiDong = "--tu-khoi-dong";
inline constexpr std::size_t kNganXepNguCanh = 8 * 1024 * 1024;

// The bodies of the two long-lived background threads the hook starts, in this
// order. Tests hand in their own to watch the order without running the engine.
struct LuongNen {
    using Than = std::function<void(std::shared_ptr<host::App>)>;
    Than canh_may_chay;  // the engine watchdog
    Than cap_nhat;       // the update thread
};

// The program's own: the watchdog and the update thread.
LuongNen luong_nen_that();

// The process's start-up on its main thread: builds the context on an 8 MiB
// thread, migrates the data folder, configures and builds the host and runs its
// loop. On the real host it does not return.
int chay_vo(host::Platform& platform, LuongNen luong = luong_nen_that());

// The start-up hook, run once on the main thread in the loop's first turn.
host::Status mo_vo(host::App& app, const std::string& van_ban_di_chuyen, const LuongNen& luong = luong_nen_that());
