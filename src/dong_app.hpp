// The close protocol: window events of `main`, the host's run events, the close
// request with its close-flow thread, and the once-per-run shutdown.
#pragma once

#include "platform/host.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// The tray notice has been requested in this run; set by exchange, never cleared.
extern std::atomic<bool> DA_BAO_KHAY;

inline constexpr const char* kTieuDeBaoKhay = "Mirovanta vẫn đang chạy";
inline constexpr const char* kNoiDungBaoKhay =
    "Ứng dụng đã thu xuống khay hệ thống. Hồ sơ và lịch chạy vẫn hoạt động. Bấm biểu tượng Mirovanta để mở lại.";

// The event that asks the pages whether the program may quit, and how long
// they have to take the request over.
inline constexpr const char* kSuKienXinDong = "xin-dong";
inline constexpr std::chrono::seconds kChoTrangNhanDong{6};

inline constexpr const char* kLogTrangKhongTraLoi = "giao dien khong tra loi hoi dong - dong em";

// Main thread: every window event of every window; acts on `main` only.
void xu_ly_su_kien_cua_so(host::App& app, const std::string& nhan, host::WindowEvent& su_kien);

// Main thread: every run event.
void xu_ly_su_kien_app(host::App& app, host::RunEvent& su_kien);

// Main thread. Opens a close request; true when the program is already exiting
// (the caller then lets the close or the exit through).
bool bam_dong(host::App& app);

// The close-flow thread of the close request whose generation is `the_he`.
void luong_hoi_dong(std::shared_ptr<host::App> app, std::uint64_t the_he);

// Any thread. The shutdown, once per run: hides window `main` and starts the
// shutdown thread.
void thoat_app(host::App& app);

// The shutdown thread: stops the engine, then asks the host to exit with code 0.
void luong_thoat(std::shared_ptr<host::App> app);

// Any thread, once the exiting flag is set: later launches are no longer taken
// (the single-instance guard keeps its lock until the process ends), so none
// is acknowledged and then lost with the exit; each waits to become the next
// instance instead.
void ngung_nhan_lan_mo_sau(host::App& app);
