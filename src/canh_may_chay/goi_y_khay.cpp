/*
 * Builds the tray tooltip from the open-profile count and hands it to the main thread for the
 * tray.
 */
#include "src/canh_may_chay/goi_y_khay.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "src/khay.hpp"
#include "src/luong_chinh.hpp"
#include "src/tinh_hinh.hpp"

#include <memory>

std::string chu_goi_y_khay(std::uint64_t so_ho_so_mo) {
    if (so_ho_so_mo == 0 || so_ho_so_mo == kSoHoSoKhongRo) return kTenSanPham;
    return std::string(kTenSanPham) + " — " + std::to_string(so_ho_so_mo) + " hồ sơ đang mở";
}

void dat_chu_goi_y_khay(host::App& app, std::string chu) {
    // The task looks the tray up again on the main thread.
    gui_len_luong_chinh(app, [chu = std::move(chu)](host::App& a) {
        // A registered setter is used first; without one the tray icon is looked up and set
        // directly.
        if (auto khay = a.try_state<GoiYKhay>(); khay && khay->dat) {
            khay->dat(a, chu);
        } else if (auto bieu_tuong = tim_khay(a)) {
            (void)bieu_tuong->set_tooltip(chu);
        }
    });
}
