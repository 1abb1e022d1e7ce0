/*
 * Builds the application context in a fixed sequence: identity, packaging, plug-in settings, the
 * page table, the icon, package information from the parsed version, the manifests and grant
 * table, then page settings and global scripts. A version that does not parse, or a grant table
 * that fails to compile, aborts the process, so a returned context always has both. The
 * semantic-version reader and the generator of the page bindings' scripts also live here.
 */
#include "ngu_canh/ngu_canh.hpp"

#include "ngu_canh/cai_dat_build.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>

namespace {

// Reads the digits between a and b as a number. It fails on an empty range, a leading zero such as
// "01", a value past 64 bits, or any character that from_chars does not consume.
bool la_so(const std::string& s, std::size_t a, std::size_t b, std::uint64_t& ra) {
    if (a >= b) return false;
    if (b - a > 1 && s[a] == '0') return false;  // no leading zeros
    auto [p, ec] = std::from_chars(s.data() + a, s.data() + b, ra);
    return ec == std::errc{} && p == s.data() + b;
}

// Checks dot-separated identifiers of letters, digits and '-'. "rc.1" passes, while "rc..1", ".rc"
// and "rc." fail on their empty identifier.
bool nhan_hop_le(const std::string& s) {
    if (s.empty()) return false;
    std::size_t dau = 0;
    while (dau <= s.size()) {
        auto cuoi = s.find('.', dau);
        if (cuoi == std::string::npos) cuoi = s.size();
        if (cuoi == dau) return false;
        for (std::size_t i = dau; i < cuoi; ++i) {
            const char c = s[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        }
        // After the last identifier dau becomes size()+1, which ends the loop.
        dau = cuoi + 1;
    }
    return true;
}

}  // namespace

std::optional<PhienBanNgu> doc_phien_ban_ngu(const std::string& text) {
    PhienBanNgu v;
    std::string goc = text;
    // Build metadata is split off first, so a '-' inside it is not taken for a pre-release:
    // "1.2.3-rc.1+b-7" gives build "b-7", then pre "rc.1".
    if (auto cong = goc.find('+'); cong != std::string::npos) {
        v.build = goc.substr(cong + 1);
        if (!nhan_hop_le(v.build)) return std::nullopt;
        goc.resize(cong);
    }
    if (auto gach = goc.find('-'); gach != std::string::npos) {
        v.pre = goc.substr(gach + 1);
        if (!nhan_hop_le(v.pre)) return std::nullopt;
        goc.resize(gach);
    }
    const auto c1 = goc.find('.');
    const auto c2 = c1 == std::string::npos ? c1 : goc.find('.', c1 + 1);
    if (c2 == std::string::npos || goc.find('.', c2 + 1) != std::string::npos) return std::nullopt;
    // The constant "0.1.43" reads as major 0, minor 1 and patch 43.
    if (!la_so(goc, 0, c1, v.major) || !la_so(goc, c1 + 1, c2, v.minor) || !la_so(goc, c2 + 1, goc.size(), v.patch))
        return std::nullopt;
    return v;
}

std::vector<std::string> kich_ban_trang_chung() {
    // Each plug-in binding does nothing when the global object is missing; the
    // bridge refuses every call they make, since no page holds a plug-in grant.
    // A binding's property is as fixed as the page API's own members: a page
    // can neither replace nor remove it.
    auto rang_buoc = [](const RangBuocTrang& r) {
        // For a facility F, goi('bat', a) calls g.invoke('F|bat', a), and a missing a is sent as
        // an empty object. defineProperty leaves the property non-writable and non-configurable.
        return std::string("(function(){var g=window.__VO__;if(!g)return;Object.defineProperty(g,'") + r.thuoc_tinh +
               "',{value:Object.freeze({goi:function(l,a){return g.invoke('" + lenh_rang_buoc(r.tien_ich, "") +
               "'+l,a||{});}}),enumerable:true});})();";
    };
    std::vector<std::string> ra = {
        // The host's page API bundle; the page bridge defines window.__VO__.
        std::string("/* host page API: installed by the page bridge */"),
    };
    // The bundle's placeholder comes first, then one binding per kRangBuocTrang entry in that
    // array's order.
    for (const auto& r : kRangBuocTrang) ra.push_back(rang_buoc(r));
    return ra;
}

NguCanhApp lap_ngu_canh(std::vector<TrangNhung> mo_ta_trang, int kich_thuoc_bieu_tuong_he_thong) {
    NguCanhApp ngu_canh;
    // 1. identity
    ngu_canh.product_name = kTenSanPham;
    ngu_canh.executable_name = cai_dat_build::kTenTepChay;
    ngu_canh.version = kPhienBan;
    ngu_canh.identifier = cai_dat_build::kDinhDanh;
    // 2. packaging
    ngu_canh.page_folder = "../giao-dien";
    ngu_canh.bundle_icons = {"icons/icon.ico"};
    ngu_canh.external_binaries = {"binaries/node"};
    // 3. plug-in settings: deep links, then the updater (endpoints, key, Windows settings)
    nlohmann::ordered_json deep_link;
    deep_link["schemes"] = nlohmann::ordered_json::array({kLuocDoDeepLink});
    ngu_canh.plugin_settings[kKhoaDeepLink] = std::move(deep_link);
    nlohmann::ordered_json updater;
    updater["endpoints"] = nlohmann::ordered_json::array(
        {std::string(cai_dat_build::kNguonNhaSanXuat) + "/update/{{target}}/{{arch}}/{{current_version}}"});
    updater["public_key"] = cai_dat_build::kKhoaCongKhaiCapNhat;
    updater["windows"]["install_mode"] = "quiet";
    ngu_canh.plugin_settings[kKhoaUpdater] = std::move(updater);
    // 4. embedded pages
    auto trang = std::make_shared<BangTrang>(std::move(mo_ta_trang));
    trang->cai_dat();
    ngu_canh.pages = std::move(trang);
    // 5. default window icon
    ngu_canh.default_window_icon = nap_bieu_tuong_mac_dinh(kich_thuoc_bieu_tuong_he_thong);
    // 6. package information
    auto phien_ban = doc_phien_ban_ngu(ngu_canh.version);
    // The version constant must parse; otherwise start-up stops here with the bad text on stderr.
    if (!phien_ban) {
        std::cerr << "invalid version " << ngu_canh.version << '\n';
        std::abort();
    }
    ngu_canh.package_info = {kTenSanPham, *phien_ban, "ql", "Quan ly profile trinh duyet", "vessel-core"};
    // 7. permission manifests, then the grant table
    ngu_canh.manifests = lap_ban_khai();
    // The grant sets name the maker's origin and domain from the build settings. Compiling them
    // fails if any permission or set they name is missing from the manifests.
    auto bang = lap_bang_quyen(ngu_canh.manifests,
                               tap_quyen(cai_dat_build::kNguonNhaSanXuat, cai_dat_build::kTenMienNhaSanXuat));
    if (!bang) {
        std::cerr << "grant table: " << bang.error() << '\n';
        std::abort();
    }
    ngu_canh.grants = std::move(*bang);
    // 8. the rest
    ngu_canh.page_settings = CaiDatTrang{};
    ngu_canh.global_page_scripts = kich_ban_trang_chung();
    ngu_canh.maker_origin = cai_dat_build::kNguonNhaSanXuat;
    ngu_canh.maker_domain = cai_dat_build::kTenMienNhaSanXuat;
    return ngu_canh;
}
