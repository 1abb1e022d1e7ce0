// The tray icon and the second launch.
#pragma once

#include "platform/host.hpp"
#include "platform/tray.hpp"

#include <memory>
#include <string>
#include <vector>

inline constexpr const char* kMaKhay = "khay";
inline constexpr const char* kMucMo = "mo";
inline constexpr const char* kChuMucMo = "Mở Mirovanta";
inline constexpr const char* kMucThoat = "thoat";
inline constexpr const char* kChuMucThoat = "Thoát Mirovanta";

// Creates the tray icon "khay" unless it exists; a failure leaves no icon,
// silently. Main thread.
void lap_khay(host::App& app);

// The host's tray icon "khay", or none. Any thread; the icon itself is
// main-thread only.
std::shared_ptr<host::TrayIcon> tim_khay(host::App& app);

// Removes the icon "khay"; a missing one is no error. Main thread.
void xoa_khay(host::App& app);

// Main thread: a choice from the icon's menu.
void xu_ly_menu_khay(host::App& app, const host::TrayMenuEvent& su_kien);

// Main thread: a mouse event on the icon.
void xu_ly_bam_khay(host::App& app, const host::TrayIconEvent& su_kien);

// The running instance's answer to a second launch: hands the arguments to the
// deep-link facility, which reports the launch's links to the pages, and
// brings window `main` forward.
void xu_ly_mo_lan_hai(host::App& app, std::vector<std::string> tham_so, std::string thu_muc_lam_viec);
