#include "src/vo.hpp"

#include "ngu_canh/cai_dat_build.hpp"
#include "ngu_canh/cau_hinh_host.hpp"
#include "ngu_canh/ngu_canh.hpp"
#include "platform/os.hpp"
#include "platform/single_instance.hpp"
#include "src/canh_may_chay/canh_may_chay.hpp"
#include "src/cap_nhat/cap_nhat.hpp"
#include "src/cau_hinh.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/dong_app.hpp"
#include "src/khay.hpp"
#include "src/lenh.hpp"
#include "src/log.hpp"
#include "src/luong_chinh.hpp"
#include "src/thu_muc_du_lieu.hpp"
#include "src/tinh_hinh.hpp"

#include <utility>

LuongNen luong_nen_that() { return {luong_canh_may_chay, luong_cap_nhat}; }

host::Status mo_vo(host::App& app, const std::string& van_ban_di_chuyen, const LuongNen& luong) {
    ghi_log(app, "mo vo " + app.context().version + " (" + std::string(os::system_word()) + " " + std::string(os::cpu_word()) + ")");
    if (!van_ban_di_chuyen.empty()) ghi_log(app, van_ban_di_chuyen);
    // With the guard held no other instance saves the configuration now: a
    // temporary file of its writer is one a killed run left. Unguarded, one
    // may be another instance's save under way.
    if (app.try_state<host::SingleInstance>()) don_tep_tam_cau_hinh(app);

    auto tao = app.create_window(dac_ta_cua_so_chinh(app));
    if (!tao) return std::unexpected(tao.error());
    auto cua_so = *tao;

    khoi_phuc_vi_tri(app, *cua_so);

    const bool khay = doc_cau_hinh(app).khay;
    if (khay) lap_khay(app);

    for (const auto& tham_so : app.args()) {
        if (tham_so != kThamSoTuKhoiDong) continue;
        ghi_log(app, "mo cung may");
        if (khay) {
            (void)cua_so->hide();
        } else {
            (void)cua_so->minimize();
        }
        break;
    }

    bat_luong([handle = app.handle(), than = luong.canh_may_chay] { than(handle); });
    bat_luong([handle = app.handle(), than = luong.cap_nhat] { than(handle); });
    return {};
}

int chay_vo(host::Platform& platform, LuongNen luong_nen) {
    // 1. The context, on a thread with an 8 MiB stack, waited for at once.
    std::shared_ptr<const NguCanhApp> ngu_canh;
    auto luong = os::run_on_thread_with_stack(kNganXepNguCanh, [&ngu_canh] {
        ngu_canh = std::make_shared<const NguCanhApp>(lap_ngu_canh(mo_ta_bang_trang()));
    });
    if (!luong) loi_chet("unable to create thread with 8MiB stack");

    // 2. The data-folder migration; its messages wait for the hook to log them.
    const std::string van_ban_di_chuyen = noi_thong_diep(
        di_chuyen_thu_muc_du_lieu(ngu_canh->identifier, cai_dat_build::kDinhDanhCu, os::process_environment()));

    // 3. The host and its six plug-in facilities, in this order.
    host::HostSetup setup;
    setup.context = std::make_shared<const host::AppConfig>(cau_hinh_host(ngu_canh));
    setup.facilities.push_back(platform.single_instance(
        [](host::App& app, std::vector<std::string> tham_so, std::string thu_muc) {
            xu_ly_mo_lan_hai(app, std::move(tham_so), std::move(thu_muc));
        },
        [](const host::App& app) { return lay_thu_muc_du_lieu(app); }));
    setup.facilities.push_back(platform.opener());
    setup.facilities.push_back(platform.updater(ngu_canh->plugin_settings.at(kKhoaUpdater)));
    setup.facilities.push_back(platform.deep_links(ngu_canh->plugin_settings.at(kKhoaDeepLink)));
    setup.facilities.push_back(platform.autostart({kThamSoTuKhoiDong}));
    setup.facilities.push_back(platform.notifications());

    // 4. The one run-time state.
    setup.manage(std::make_shared<TinhHinh>());

    // 5. The hook and the handlers.
    setup.setup_hook = [van_ban_di_chuyen, luong_nen = std::move(luong_nen)](host::App& app) {
        return mo_vo(app, van_ban_di_chuyen, luong_nen);
    };
    setup.command_handler = xu_ly_lenh;
    setup.window_event_handler = xu_ly_su_kien_cua_so;

    // 6. Build; a second launch ends in here with code 0.
    auto runtime = platform.build(std::move(setup));
    if (!runtime) loi_chet("khong khoi dong duoc app: " + runtime.error());

    // 7. The loop.
    return (*runtime)->run(xu_ly_su_kien_app);
}
