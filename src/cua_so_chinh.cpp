/*
 * Builds window `main`'s creation settings and wires its navigation, new-window and download
 * handlers to the window policies, each handler holding only a weak handle to the app. Other code
 * reaches the window through lay_cua_so_chinh, which treats a window without a web view as absent,
 * so hien_cua_so_chinh and luu_vi_tri_cua_so quietly do nothing then. Placement travels through
 * the configuration record: khoi_phuc_vi_tri reads it when the window is set up, and
 * luu_vi_tri_cua_so writes it back only when it changed.
 */
#include "src/cua_so_chinh.hpp"

#include "src/cau_hinh.hpp"
#include "src/chinh_sach_cua_so.hpp"
#include "src/vi_tri.hpp"

#include <utility>

std::shared_ptr<host::Window> lay_cua_so_chinh(host::App& app) {
    auto cua_so = app.get_window(kNhanCuaSoChinh);
    if (!cua_so || !cua_so->has_webview()) return nullptr;
    return cua_so;
}

void hien_cua_so_chinh(host::App& app) {
    auto cua_so = lay_cua_so_chinh(app);
    if (!cua_so) return;
    (void)cua_so->unminimize();
    (void)cua_so->show();
    (void)cua_so->set_focus();
}

host::WindowSpec dac_ta_cua_so_chinh(host::App& app) {
    host::WindowSpec spec;
    spec.label = kNhanCuaSoChinh;
    spec.page = "khoi-dong.html";
    spec.title = app.context().product_name;
    spec.width = 1280;
    spec.height = 820;
    spec.min_size = std::pair{900.0, 600.0};
    spec.resizable = true;
    spec.center = true;
    // Handlers hold a handle, not a reference: the window may outlive any one call.
    auto handle = app.handle();
    std::weak_ptr<host::App> yeu = handle;
    spec.on_navigation = [yeu](const host::Navigation& dieu_huong) {
        // Once the app is gone the lock fails and the navigation is refused.
        auto a = yeu.lock();
        return a && loc_dieu_huong(*a, dieu_huong.url, dieu_huong.may_open_outside);
    };
    spec.on_new_window = [yeu](const host::Navigation& yeu_cau) {
        if (auto a = yeu.lock()) xu_ly_cua_so_moi(*a, yeu_cau.url, yeu_cau.may_open_outside);
    };
    spec.on_download = [yeu](host::DownloadEvent& su_kien) {
        auto a = yeu.lock();
        // A gone app answers false, as if no free name were found.
        return a && xu_ly_tai_ve(*a, su_kien);
    };
    return spec;
}

void khoi_phuc_vi_tri(host::App& app, host::Window& cua_so) {
    const auto cau_hinh = doc_cau_hinh(app);
    if (!cau_hinh.cua_so) return;
    auto man_hinh = app.monitors();
    if (!man_hinh) return;
    // A saved placement that no current monitor takes is skipped, so the window keeps the spec's
    // centred 1280 x 820.
    if (!chon_man_hinh(*cau_hinh.cua_so, *man_hinh)) return;
    const auto& vi_tri = *cau_hinh.cua_so;
    // Size and position first, so a maximised window un-maximises to them.
    (void)cua_so.set_inner_size({vi_tri.rong, vi_tri.cao});
    (void)cua_so.set_outer_position({vi_tri.x, vi_tri.y});
    if (vi_tri.phong_to) (void)cua_so.maximize();
}

void luu_vi_tri_cua_so(host::App& app) {
    auto cua_so = lay_cua_so_chinh(app);
    if (!cua_so) return;

    // A failed query counts as not maximised.
    const bool phong_to = cua_so->is_maximized().value_or(false);
    const auto vi_tri = cua_so->outer_position();
    const auto kich_thuoc = cua_so->inner_size();
    if (!vi_tri || !kich_thuoc) return;
    // Nothing is saved while minimised or under 200 x 200, so the record keeps the last normal
    // placement.
    if (cua_so->is_minimized().value_or(false)) return;
    if (kich_thuoc->width < 200 || kich_thuoc->height < 200) return;

    const ViTriCuaSo moi{vi_tri->x, vi_tri->y, kich_thuoc->width, kich_thuoc->height, phong_to};
    CauHinh cau_hinh = doc_cau_hinh(app);
    // An unmoved window skips the write, so repeated saves do not rewrite the file.
    if (cau_hinh.cua_so == moi) return;
    cau_hinh.cua_so = moi;
    (void)ghi_cau_hinh(app, cau_hinh);  // a failed save keeps the old placement; nobody to tell
}
