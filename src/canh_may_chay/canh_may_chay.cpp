#include "src/canh_may_chay/canh_may_chay.hpp"

#include "platform/os.hpp"
#include "platform/os_power.hpp"
#include "src/canh_may_chay/goi_y_khay.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"
#include "src/canh_may_chay/may_chay.hpp"
#include "src/cau_hinh.hpp"
#include "src/log.hpp"
#include "src/tinh_hinh.hpp"

#include <atomic>
#include <chrono>
#include <optional>

namespace {

constexpr auto kChuKy = std::chrono::seconds(30);
constexpr unsigned kLoTruocKhiBatLai = 2;
constexpr unsigned kBatLaiToiDa = 5;

std::atomic<bool> DANG_GIU_THUC{false};

}  // namespace

bool dang_giu_may_thuc() { return DANG_GIU_THUC.load(); }

void dat_giu_may_thuc(host::App& app, bool muon) {
    if (DANG_GIU_THUC.load() == muon) return;
    DANG_GIU_THUC.store(muon);
    ghi_log(app, muon ? "giu may thuc (dang chay kich ban)" : "nha giu may thuc");
    // Without a sleep service there is nothing to hold; the run goes on.
    (void)os::keep_system_awake(muon);
}

void chu_ky_canh_may_chay(host::App& app, TrangThaiCanh& trang_thai) {
    os::clock().sleep_for(kChuKy);
    TinhHinh& tinh_hinh = app.state<TinhHinh>();

    // Idle: the shell stopped the engine, or there is no token to run it with.
    // Keep-awake is released too, so that an idle watchdog holds nothing.
    if (tinh_hinh.dung_canh_may_chay.load() || doc_cau_hinh(app).token.empty()) {
        trang_thai.so_lo = 0;
        dat_giu_may_thuc(app, false);
        return;
    }

    bool tra_loi = false;
    std::uint64_t so_mo = kSoHoSoKhongRo;
    bool muon_thuc = false;
    if (auto than = gui_qua_cong(app, "GET", "/vo/song", 3)) {
        // A body that is not JSON is a miss, without asking "/may-nay".
        if (auto tin = doc_tin_may_chay(*than)) {
            tra_loi = true;
            so_mo = tin->mo;
            tinh_hinh.so_ho_so_mo.exchange(tin->mo);
            muon_thuc = tin->chay != 0 && doc_cau_hinh(app).giu_thuc;
        }
    } else if (gui_qua_cong(app, "GET", "/may-nay", 3)) {
        // Alive without a count; the last count stays in so_ho_so_mo.
        tra_loi = true;
    }

    if (tra_loi) {
        dat_giu_may_thuc(app, muon_thuc);
        dat_chu_goi_y_khay(app, chu_goi_y_khay(so_mo));
        trang_thai.so_bat_lai = 0;
        trang_thai.so_lo = 0;
        return;
    }

    dat_giu_may_thuc(app, false);
    ++trang_thai.so_lo;
    if (trang_thai.so_lo < kLoTruocKhiBatLai || trang_thai.so_bat_lai >= kBatLaiToiDa) return;
    ghi_log(app, "may chay khong tra loi 60 giay - bat lai lan " + std::to_string(trang_thai.so_bat_lai + 1));
    (void)bat_may_chay(app, tinh_hinh);
    ++trang_thai.so_bat_lai;
    trang_thai.so_lo = 0;
    if (trang_thai.so_bat_lai == kBatLaiToiDa) (void)app.emit("may-chay-hong", host::Json(5));
}

void luong_canh_may_chay(std::shared_ptr<host::App> app) {
    TrangThaiCanh trang_thai;
    for (;;) chu_ky_canh_may_chay(*app, trang_thai);
}
