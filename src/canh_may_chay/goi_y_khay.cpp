#include "src/canh_may_chay/goi_y_khay.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "src/khay.hpp"
#include "src/tinh_hinh.hpp"

#include <memory>

std::string chu_goi_y_khay(std::uint64_t so_ho_so_mo) {
    if (so_ho_so_mo == 0 || so_ho_so_mo == kSoHoSoKhongRo) return kTenSanPham;
    return std::string(kTenSanPham) + " — " + std::to_string(so_ho_so_mo) + " hồ sơ đang mở";
}

void dat_chu_goi_y_khay(host::App& app, std::string chu) {
    // The task looks the tray up again on the main thread; it holds the host
    // weakly so that a task the loop never runs does not keep the host alive.
    std::weak_ptr<host::App> yeu = app.handle();
    (void)app.run_on_main([yeu, chu = std::move(chu)] {
        auto handle = yeu.lock();
        if (!handle) return;
        if (auto khay = handle->try_state<GoiYKhay>(); khay && khay->dat) {
            khay->dat(*handle, chu);
        } else if (auto bieu_tuong = tim_khay(*handle)) {
            (void)bieu_tuong->set_tooltip(chu);
        }
    });
}
