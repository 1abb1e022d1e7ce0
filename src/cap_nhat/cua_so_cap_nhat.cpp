/*
 * Builds and drives the update window. Its spec carries a start script seeding the running and
 * offered versions, and the window is created on the main thread. Later scripts and the close are
 * posted by label, which is looked up again each time, so a closed window just drops them.
 * TienDoTai turns download chunks into a progress call only when the whole percent changes.
 */
#include "src/cap_nhat/cua_so_cap_nhat.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "src/luong_chinh.hpp"

#include <limits>
#include <memory>

// The versions land inside single-quoted JavaScript literals, so only letters, digits, '-' and '.'
// pass; "1.2.3+b'x" becomes "1.2.3bx".
std::string loc_chuoi_ban(std::string_view chu) {
    std::string ra;
    for (char c : chu) {
        const bool giu = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.';
        if (giu) ra.push_back(c);
    }
    return ra;
}

std::string kich_ban_dau_cap_nhat(std::string_view hien, std::string_view moi) {
    return "window.__CN = { hien: '" + loc_chuoi_ban(hien) + "', moi: '" + loc_chuoi_ban(moi) + "' };";
}

std::string kich_ban_tien_do(std::int64_t phan_tram, std::uint64_t da_nhan) {
    // The guard makes the call do nothing when the page has not defined cnTienDo.
    return "window.cnTienDo && window.cnTienDo(" + std::to_string(phan_tram) + ", " + std::to_string(da_nhan) + ")";
}

host::WindowSpec dac_ta_cua_so_cap_nhat(const host::App& app, std::string_view hien, std::string_view moi) {
    host::WindowSpec spec;
    spec.label = kNhanCuaSoCapNhat;
    spec.page = "cap-nhat.html";
    spec.title = app.context().product_name;
    spec.width = 460;
    spec.height = 250;
    spec.resizable = false;
    spec.minimizable = false;
    spec.maximizable = false;
    spec.center = true;
    spec.start_scripts = {kich_ban_dau_cap_nhat(hien, moi)};
    return spec;
}

CuaSoCapNhat mo_cua_so_cap_nhat(host::App& app, std::string_view hien, std::string_view moi) {
    auto spec = dac_ta_cua_so_cap_nhat(app, hien, moi);
    // call_on_main returns the lambda's result, so the call has finished before spec goes out of
    // scope.
    auto tao = app.call_on_main([&app, &spec] { return app.create_window(spec).has_value(); });
    if (!tao || !*tao) return std::nullopt;
    return std::string(kNhanCuaSoCapNhat);
}

namespace {

// Runs `viec` on the update window from the main thread, when it still exists.
template <class F>
void tren_cua_so(host::App& app, const CuaSoCapNhat& cua_so, F viec) {
    if (!cua_so) return;
    gui_len_luong_chinh(app, [nhan = *cua_so, viec = std::move(viec)](host::App& a) {
        if (auto w = a.get_window(nhan)) viec(*w);
    });
}

}  // namespace

void chay_js(host::App& app, const CuaSoCapNhat& cua_so, std::string kich_ban) {
    tren_cua_so(app, cua_so, [kich_ban = std::move(kich_ban)](host::Window& w) { (void)w.eval(kich_ban); });
}

void dong_cua_so_cap_nhat(host::App& app, const CuaSoCapNhat& cua_so) {
    tren_cua_so(app, cua_so, [](host::Window& w) { (void)w.close(); });
}

std::optional<std::string> TienDoTai::nhan(std::uint64_t do_dai, std::optional<std::uint64_t> kich_thuoc) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates at the largest value instead of wrapping.
    da_nhan = do_dai > kMax - da_nhan ? kMax : da_nhan + do_dai;
    std::int64_t phan_tram = -1;
    if (kich_thuoc && *kich_thuoc != 0) {
        const std::uint64_t size = *kich_thuoc;
        // received x 100 / size, the fraction dropped, at most 100; a received
        // total at or over the size is 100 without a product that could wrap.
        std::uint64_t pt = 100;
        // For example, 50 of 200 bytes gives 5000 / 200 = 25. On the other branch da_nhan exceeds
        // kMax / 100 yet is below size, so size / 100 is never zero.
        if (da_nhan < size) pt = da_nhan <= kMax / 100 ? da_nhan * 100 / size : da_nhan / (size / 100);
        phan_tram = static_cast<std::int64_t>(pt > 100 ? 100 : pt);
    }
    // An unknown or zero size gives -1; a repeat of the last percent produces no script.
    if (phan_tram == pt_cuoi) return std::nullopt;
    pt_cuoi = phan_tram;
    return kich_ban_tien_do(phan_tram, da_nhan);
}
