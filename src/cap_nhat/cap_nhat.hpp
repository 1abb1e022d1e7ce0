// Self-update: the update thread, the start-up self-update with its update
// window, the periodic check, and the version rule. No log line, no message of
// its own: the update page's failure note is its only report.
#pragma once

#include "platform/host.hpp"
#include "platform/os.hpp"
#include "platform/updater.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Present with a value that is valid text (the empty one too): no start-up self-update.
inline constexpr const char* kBienKhongCapNhat = "QL_THU_KHONG_CAP_NHAT";
inline constexpr const char* kSuKienCapNhatSan = "cap-nhat-san";
inline constexpr const char* kTepVuaCapNhat = "vua-cap-nhat.txt";

inline constexpr std::chrono::seconds kHanKiem{15};        // checks
inline constexpr std::chrono::seconds kHanCaiLucMo{600};   // second check and download
inline constexpr std::chrono::seconds kChuKyKiem{10'800};  // periodic check
inline constexpr std::chrono::milliseconds kChoTruocKhiCai{1500};
inline constexpr std::chrono::milliseconds kChoBaoLoi{3000};
inline constexpr std::chrono::milliseconds kChoMoLai{900};

// Any difference from the running version, lower ones and build metadata
// included, is an update; equal versions are not. A text that is not a
// semantic version is never one.
bool so_sanh_ban(std::string_view dang_chay, const host::UpdateRelease& moi);

// Whether the environment switch skips the start-up self-update.
bool bo_qua_cap_nhat(const os::Environment& env);

// An updater from the host's updater facility with so_sanh_ban and the
// time-out; the error text when there is no facility or it cannot build one.
host::Result<std::unique_ptr<host::Updater>> lap_bo_cap_nhat(host::App& app, std::chrono::seconds han);

// One check with a 15 s updater: the offered version text, or none.
std::optional<std::string> kiem_cap_nhat(host::App& app);

// The failure report: the failure hook, 3 s, the update window closed, window
// `main` shown and focused.
void bao_loi_cap_nhat(const std::optional<std::string>& cua_so, host::App& app);

// The start-up self-update; true only when the install step returned success.
bool cap_nhat_luc_mo(host::App& app);

// Body of the update thread: the start-up self-update, then the first engine
// launch, then a check every 10,800 s. The program's own end stops it.
void luong_cap_nhat(std::shared_ptr<host::App> app);
