// Start-up and wiring: the entry, the start-up hook and the look-ups of window
// `main` that the other pieces use.
#pragma once

#include "platform/host.hpp"

#include <functional>
#include <memory>
#include <string>

inline constexpr const char* kNhanCuaSoChinh = "main";
inline constexpr const char* kThamSoTuKhoiDong = "--tu-khoi-dong";
inline constexpr std::size_t kNganXepNguCanh = 8 * 1024 * 1024;

// The process's start-up on its main thread: builds the context on an 8 MiB
// thread, migrates the data folder, configures and builds the host and runs its
// loop. On the real host it does not return.
int chay_vo(host::Platform& platform);

// The bodies of the two long-lived background threads the hook starts, in this
// order. Tests replace them to watch the order without running the engine.
struct LuongNen {
    using Than = std::function<void(std::shared_ptr<host::App>)>;
    Than canh_may_chay;  // the engine watchdog
    Than cap_nhat;       // the update thread
};
void dat_luong_nen(LuongNen luong);

// The creation settings of window `main`, with its three web-view handlers.
host::WindowSpec dac_ta_cua_so_chinh(host::App& app);

// The start-up hook, run once on the main thread in the loop's first turn.
host::Status mo_vo(host::App& app, const std::string& van_ban_di_chuyen);

// Window `main` when it exists and carries a web view.
std::shared_ptr<host::Window> lay_cua_so_chinh(host::App& app);

// Unminimises, shows and focuses window `main`; nothing when it does not exist.
void hien_cua_so_chinh(host::App& app);
