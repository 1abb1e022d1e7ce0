/*
 * Runs the close protocol of window `main` and of the program. A close request goes to the tray
 * when the tray switch is on. Otherwise it goes to bam_dong, which marks the request asked, raises
 * a generation counter and starts luong_hoi_dong. That thread asks the engine how many profiles
 * are open, then either quits or asks the pages and waits for them. TinhHinh holds the shared
 * state (exiting flag, request state, generation), which keeps one request live at a time. The
 * exchange on the exiting flag in thoat_app makes the shutdown run once.
 */
#include "src/dong_app.hpp"

#include "platform/os.hpp"
#include "platform/single_instance.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"
#include "src/canh_may_chay/may_chay.hpp"
#include "src/cau_hinh.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/log.hpp"
#include "src/luong_chinh.hpp"
#include "src/thong_bao.hpp"
#include "src/tinh_hinh.hpp"

#include <functional>

std::atomic<bool> DA_BAO_KHAY{false};

namespace {

void an_cua_so_chinh(host::App& app) {
    tren_luong_chinh(app, [](host::App& a) {
        if (auto cua_so = lay_cua_so_chinh(a)) (void)cua_so->hide();
    });
}

void dong_vao_khay(host::App& app, host::WindowEvent& su_kien) {
    su_kien.prevent_close();
    luu_vi_tri_cua_so(app);
    if (auto cua_so = lay_cua_so_chinh(app)) (void)cua_so->hide();
    // exchange returns the previous value, so only the first tray close of a run asks for the
    // notice; gui_thong_bao may still drop it behind its own gate.
    if (!DA_BAO_KHAY.exchange(true)) (void)gui_thong_bao(app, kTieuDeBaoKhay, kNoiDungBaoKhay);
}

}  // namespace

void xu_ly_su_kien_cua_so(host::App& app, const std::string& nhan, host::WindowEvent& su_kien) {
    if (nhan != kNhanCuaSoChinh) return;
    auto& tinh_hinh = app.state<TinhHinh>();
    switch (su_kien.kind) {
    case host::WindowEvent::Kind::close_requested: {
        // The tray takes the close only while not exiting; once a shutdown or a destroy has set
        // the flag, the close goes to bam_dong, which lets it through.
        if (doc_cau_hinh(app).khay && !tinh_hinh.dang_thoat.load()) {
            dong_vao_khay(app, su_kien);
            return;
        }
        luu_vi_tri_cua_so(app);
        // bam_dong returns false both when a request is already open and when it has just started
        // one; the close is then held until the close-flow thread calls thoat_app.
        if (!bam_dong(app)) su_kien.prevent_close();
        return;
    }
    case host::WindowEvent::Kind::destroyed:
        // Exiting from here on: the exit request below passes without a new
        // close request, and no engine launch starts behind the stop.
        tinh_hinh.dang_thoat.store(true);
        ngung_nhan_lan_mo_sau(app);
        tat_may_chay(app);
        app.exit(0);
        return;
    case host::WindowEvent::Kind::document_replaced: {
        // The page that took the close request over is gone; left held, the
        // request would veto every close and exit for the rest of the run.
        std::uint8_t giu = kHoiDongTrangNhan;
        // compare_exchange clears only the taken-over state; an asked request, whose own thread
        // still decides, is left as it is.
        tinh_hinh.trang_thai_hoi_dong.compare_exchange_strong(giu, kHoiDongKhong);
        return;
    }
    case host::WindowEvent::Kind::other:
        return;
    }
}

void xu_ly_su_kien_app(host::App& app, host::RunEvent& su_kien) {
    switch (su_kien.kind) {
    case host::RunEvent::Kind::exit_requested:
        // An exit request carrying the restart code passes at once, without opening a close
        // request.
        if (su_kien.code == host::kRestartExitCode) return;
        if (!bam_dong(app)) su_kien.prevent_exit();
        return;
    case host::RunEvent::Kind::exit:
        tat_may_chay(app);
        return;
    }
}

bool bam_dong(host::App& app) {
    auto& tinh_hinh = app.state<TinhHinh>();
    if (tinh_hinh.dang_thoat.load()) return true;
    // A request that is asked or taken over by a page vetoes every further close until it is
    // answered or reset, so one close-flow thread decides at a time.
    if (tinh_hinh.trang_thai_hoi_dong.load() != kHoiDongKhong) return false;
    const std::uint64_t so_mo = tinh_hinh.so_ho_so_mo.load();
    // With no open profile, or a count the engine could not give, the program is about to quit, so
    // the window goes away now rather than after the engine's answer.
    if (so_mo == 0 || so_mo == kSoHoSoKhongRo) {
        if (auto cua_so = lay_cua_so_chinh(app)) (void)cua_so->hide();
    }
    tinh_hinh.trang_thai_hoi_dong.store(kHoiDongDaHoi);
    // fetch_add returns the old value: from 0 the counter becomes 1 and this thread is given 1; a
    // later request raises it to 2, and this thread's checks then give up.
    const std::uint64_t the_he = tinh_hinh.the_he_hoi_dong.fetch_add(1) + 1;
    auto handle = app.handle();
    bat_luong([handle, the_he] { luong_hoi_dong(handle, the_he); });
    return false;
}

void luong_hoi_dong(std::shared_ptr<host::App> app, std::uint64_t the_he) {
    auto& tinh_hinh = app->state<TinhHinh>();
    // Once a newer request has started, its own thread speaks for it.
    auto cua_minh = [&] { return tinh_hinh.the_he_hoi_dong.load() == the_he; };

    const auto bat_dau = os::clock().steady_now();
    const auto so_mo = hoi_may_chay(*app);

    // Only a known count of at least one asks the pages; no answer from the engine, an unknown
    // count or 0 all fall through to quitting.
    if (so_mo && *so_mo != kSoHoSoKhongRo && *so_mo >= 1) {
        if (!cua_minh()) return;
        tren_luong_chinh(*app, [](host::App& a) { hien_cua_so_chinh(a); });
        (void)app->emit(kSuKienXinDong, host::Json(*so_mo));
        os::clock().sleep_for(kChoTrangNhanDong);
        // After the wait, a page that took the request over (state set to taken) or answered it
        // (state reset to none) keeps this thread from exiting; only a request still in the asked
        // state is closed by force.
        if (!cua_minh() || tinh_hinh.trang_thai_hoi_dong.load() != kHoiDongDaHoi) return;
        ghi_log(*app, kLogTrangKhongTraLoi);
        thoat_app(*app);
        return;
    }

    if (!cua_minh()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(os::clock().steady_now() - bat_dau).count();
    ghi_log(*app, "bam dong: khong con ho so mo (hoi may chay " + std::to_string(ms) + " ms) - thoat");
    tinh_hinh.trang_thai_hoi_dong.store(kHoiDongKhong);
    thoat_app(*app);
}

void thoat_app(host::App& app) {
    auto& tinh_hinh = app.state<TinhHinh>();
    // exchange makes every call after the first return at once, whatever thread it comes from.
    if (tinh_hinh.dang_thoat.exchange(true)) return;
    ngung_nhan_lan_mo_sau(app);
    an_cua_so_chinh(app);
    auto handle = app.handle();
    bat_luong([handle] { luong_thoat(handle); });
}

void luong_thoat(std::shared_ptr<host::App> app) {
    // Runs on the thread thoat_app started, so the engine stop does not hold the caller; the exit
    // is asked for only after tat_may_chay returns.
    tat_may_chay(*app);
    app->exit(0);
}

void ngung_nhan_lan_mo_sau(host::App& app) {
    if (auto khoa = app.try_state<host::SingleInstance>()) khoa->stop_listening();
}
