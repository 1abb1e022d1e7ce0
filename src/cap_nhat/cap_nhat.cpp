/*
 * Runs the self-update. At start-up a quick check is followed by a longer second check, and that
 * check's offer is downloaded (with progress shown in the update window) and installed, after
 * which the thread restarts the program. Otherwise the thread launches the engine and checks again
 * every kChuKyKiem, storing each offered version in ban_moi and emitting it. Window work is posted
 * to the main thread and never awaited, so the sleeps only give the pages time to show each step.
 */
#include "src/cap_nhat/cap_nhat.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "src/canh_may_chay/may_chay.hpp"
#include "src/cap_nhat/cua_so_cap_nhat.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/luong_chinh.hpp"
#include "src/thu_muc_du_lieu.hpp"
#include "src/tinh_hinh.hpp"

#include <mutex>

namespace {

// Compares field by field, pre-release and build included, so 1.2.3+a and 1.2.3+b differ.
bool cung_ban(const PhienBanNgu& a, const PhienBanNgu& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

// Window `main`'s steps from the update thread: posted, not waited for; the
// window is looked up again when the step runs, and every result is ignored.
void tren_cua_so_chinh(host::App& app, void (*buoc)(host::Window&)) {
    gui_len_luong_chinh(app, [buoc](host::App& a) {
        if (auto cua_so = lay_cua_so_chinh(a)) buoc(*cua_so);
    });
}

}  // namespace

bool so_sanh_ban(std::string_view dang_chay, const host::UpdateRelease& moi) {
    const auto hien = doc_phien_ban_ngu(std::string(dang_chay));
    const auto duoc_moi = doc_phien_ban_ngu(moi.version);
    if (!hien || !duoc_moi) return false;
    // Any difference counts, so an offered 1.0.0 against a running 1.2.0 is still an update; an
    // unparsable text on either side never is.
    return !cung_ban(*hien, *duoc_moi);
}

bool bo_qua_cap_nhat(const os::Environment& env) {
    const auto gia_tri = env.get(kBienKhongCapNhat);
    // Presence decides, an empty value included; a value that fails the UTF-8 check does not skip.
    return gia_tri && os::is_valid_utf8(*gia_tri);
}

host::Result<std::unique_ptr<host::Updater>> lap_bo_cap_nhat(host::App& app, std::chrono::seconds han) {
    auto facility = app.try_state<host::UpdaterFacility>();
    if (!facility) return std::unexpected(std::string("no updater facility"));
    host::UpdaterOptions options;
    options.is_update = [](std::string_view dang_chay, const host::UpdateRelease& moi) {
        return so_sanh_ban(dang_chay, moi);
    };
    options.timeout = han;
    return facility->build(options);
}

std::optional<std::string> kiem_cap_nhat(host::App& app) {
    auto bo = lap_bo_cap_nhat(app, kHanKiem);
    if (!bo) return std::nullopt;
    auto kiem = (*bo)->check();
    // Either the check failed or nothing was offered; both give none.
    if (!kiem || !*kiem) return std::nullopt;
    return std::move((*kiem)->version);
}

void bao_loi_cap_nhat(const std::optional<std::string>& cua_so, host::App& app) {
    chay_js(app, cua_so, kJsLoi);
    // The failure script and the close are only posted, so this pause lets the page show its note
    // before the close is queued.
    os::clock().sleep_for(kChoBaoLoi);
    dong_cua_so_cap_nhat(app, cua_so);
    tren_cua_so_chinh(app, [](host::Window& w) {
        (void)w.show();
        (void)w.set_focus();
    });
}

bool cap_nhat_luc_mo(host::App& app) {
    if (bo_qua_cap_nhat(os::process_environment())) return false;

    // The quick check is only a sign that something is offered.
    if (!kiem_cap_nhat(app)) return false;

    auto bo = lap_bo_cap_nhat(app, kHanCaiLucMo);
    if (!bo) return false;
    auto kiem = (*bo)->check();
    if (!kiem || !*kiem) return false;
    // What this check offers is what gets installed.
    const host::UpdateRelease ban = std::move(**kiem);

    tren_cua_so_chinh(app, [](host::Window& w) { (void)w.hide(); });
    const CuaSoCapNhat cua_so = mo_cua_so_cap_nhat(app, app.context().version, ban.version);

    TienDoTai tien_do;
    auto goi = (*bo)->download(ban, [&](std::uint64_t do_dai, std::optional<std::uint64_t> kich_thuoc) {
        if (auto kich_ban = tien_do.nhan(do_dai, kich_thuoc)) chay_js(app, cua_so, std::move(*kich_ban));
    });
    if (!goi) {
        bao_loi_cap_nhat(cua_so, app);
        return false;
    }

    chay_js(app, cua_so, kJsBuocCai);
    const auto tep_dau = lay_tep_vua_cap_nhat(app);
    (void)os::write_file_atomic(tep_dau, ban.version);
    os::clock().sleep_for(kChoTruocKhiCai);

    // A started installer ends the process in here with code 0.
    if ((*bo)->install(std::move(*goi))) {
        chay_js(app, cua_so, kJsBuocMoLai);
        os::clock().sleep_for(kChoMoLai);
        return true;
    }
    (void)os::remove_file(tep_dau);
    bao_loi_cap_nhat(cua_so, app);
    return false;
}

void luong_cap_nhat(std::shared_ptr<host::App> app) {
    if (cap_nhat_luc_mo(*app)) {
        // Runs only after install reported success; the engine is not launched on this path.
        app->restart();
        return;
    }
    auto& tinh_hinh = app->state<TinhHinh>();
    (void)bat_may_chay(*app, tinh_hinh);

    for (;;) {
        os::clock().sleep_for(kChuKyKiem);
        // Once the program is exiting nothing is left to announce to.
        if (tinh_hinh.dang_thoat.load()) return;
        auto ban = kiem_cap_nhat(*app);
        if (!ban) continue;
        {
            std::lock_guard khoa(tinh_hinh.khoa_ban_moi);
            // Each found version replaces the stored one under khoa_ban_moi before the event
            // carries it to the pages.
            tinh_hinh.ban_moi = *ban;
        }
        (void)app->emit(kSuKienCapNhatSan, host::Json(*ban));
    }
}
