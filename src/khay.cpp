/*
 * Builds the tray icon with its two menu items and routes its events. Open and a left click bring
 * window `main` forward, and Quit goes through the close request of bam_dong. A second launch
 * hands its arguments to the deep-link facility, when present, and shows the window.
 */
#include "src/khay.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "platform/deep_links.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/dong_app.hpp"

std::shared_ptr<host::TrayIcon> tim_khay(host::App& app) {
    auto khay = app.try_state<host::Tray>();
    if (!khay) return nullptr;
    return khay->find(kMaKhay);
}

void lap_khay(host::App& app) {
    // Looking the icon up first keeps repeated calls, such as turning the tray switch on again,
    // from making a second icon.
    if (tim_khay(app)) return;
    auto khay = app.try_state<host::Tray>();
    if (!khay) return;

    host::TrayIconSpec spec;
    spec.id = kMaKhay;
    spec.tooltip = kTenSanPham;
    spec.menu = {{kMucMo, kChuMucMo, true}, {kMucThoat, kChuMucThoat, true}};
    // The left button shows the window; only the right one opens the menu.
    spec.menu_on_left_click = false;
    if (const auto& anh = app.context().default_window_icon) spec.image = host::TrayImage{anh->rgba, anh->width, anh->height};
    spec.on_menu = xu_ly_menu_khay;
    spec.on_icon = xu_ly_bam_khay;
    (void)khay->create(std::move(spec));
}

void xoa_khay(host::App& app) {
    if (auto khay = app.try_state<host::Tray>()) (void)khay->remove(kMaKhay);
}

void xu_ly_menu_khay(host::App& app, const host::TrayMenuEvent& su_kien) {
    if (su_kien.id == kMucThoat) {
        // The window is shown before the close request, so a page asked by the close flow is
        // visible to answer.
        hien_cua_so_chinh(app);
        if (bam_dong(app)) thoat_app(app);
    } else if (su_kien.id == kMucMo) {
        hien_cua_so_chinh(app);
    }
}

void xu_ly_bam_khay(host::App& app, const host::TrayIconEvent& su_kien) {
    using E = host::TrayIconEvent;
    // Only the release of a left click counts, so one click shows the window once.
    if (su_kien.kind == E::Kind::click && su_kien.button == E::Button::left && su_kien.state == E::ButtonState::up)
        hien_cua_so_chinh(app);
}

void xu_ly_mo_lan_hai(host::App& app, std::vector<std::string> tham_so, std::string) {
    if (auto lien_ket = app.try_state<host::DeepLinks>()) (void)lien_ket->handle_launch(app, tham_so);
    hien_cua_so_chinh(app);
}
