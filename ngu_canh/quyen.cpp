/*
 * Builds the permission model and answers grant checks. lap_ban_khai makes one manifest for the
 * program's own commands, a core manifest whose default set gathers the host areas' default sets,
 * and one manifest per host area and per plug-in facility, giving each command an allow- and a
 * deny- permission. tap_quyen describes two grant sets by origin, window and permissions.
 * lap_bang_quyen expands those permissions through the manifests into a table from command to
 * entries, and duoc_phep walks a command's entries for one whose origin and window match the
 * caller.
 */
#include "ngu_canh/quyen.hpp"

#include "platform/host.hpp"

#include <algorithm>
#include <functional>
#include <set>

namespace {

constexpr std::string_view kTienToHost = "vo:";

// "vo:window|is_maximized" -> "is_maximized"; an own command stays as it is.
std::string_view phan_thao_tac(std::string_view lenh) {
    // Everything after the first '|' is the operation.
    if (auto bar = lenh.find('|'); bar != std::string_view::npos) return lenh.substr(bar + 1);
    return lenh;
}

void them_cap_quyen(BanKhai& ban_khai, const std::string& lenh) {
    // Each command gets two permissions: allow-… listing it under allow, and deny-… listing it
    // under deny.
    for (bool cho_phep : {true, false}) {
        QuyenHan q;
        q.id = ten_quyen_cho(lenh, cho_phep);
        (cho_phep ? q.allow : q.deny).push_back(lenh);
        ban_khai.permissions.emplace(q.id, std::move(q));
    }
}

}  // namespace

const std::vector<std::string>& lenh_rieng() {
    // The static local is built on the first call and shared afterwards.
    static const std::vector<std::string> lenh = {
        "cap_nhat_xem", "dat_ban_hien",  "dau_may",       "dau_may_thanh_phan", "dong_app", "ds_ten_mien",
        "khoi_dong_lai", "luu_may",      "luu_ten_mien",  "may_chay_song",      "nang_luc_vo", "ten_may",
        "tin_vo",        "vo_viec",      "xem_may",       "xin_dong_nhan",      "xuat_chan_doan",
    };
    return lenh;
}

const std::map<std::string, std::vector<std::string>>& thao_tac_host() {
    // The families a web application uses: the application, events, window
    // queries with the maximise toggle and dragging, and paths. The other areas
    // have manifests but no operation on this host.
    static const std::map<std::string, std::vector<std::string>> bang = {
        {"vo:app", {"vo:app|version", "vo:app|name", "vo:app|identifier", "vo:app|host_version"}},
        {"vo:event", {"vo:event|listen", "vo:event|unlisten", "vo:event|emit", "vo:event|emit_to"}},
        {"vo:image", {}},
        {"vo:menu", {}},
        {"vo:path",
         {"vo:path|normalize", "vo:path|join", "vo:path|dirname", "vo:path|extname", "vo:path|basename",
          "vo:path|is_absolute"}},
        {"vo:resources", {}},
        {"vo:tray", {}},
        {"vo:webview", {}},
        {"vo:window",
         {"vo:window|get_all_windows", "vo:window|scale_factor", "vo:window|inner_position",
          "vo:window|outer_position", "vo:window|inner_size", "vo:window|outer_size", "vo:window|is_maximized",
          "vo:window|is_minimized", "vo:window|is_focused", "vo:window|is_visible", "vo:window|title",
          "vo:window|toggle_maximize", "vo:window|start_dragging"}},
    };
    return bang;
}

const std::map<std::string, std::vector<std::string>>& thao_tac_plugin() {
    static const std::map<std::string, std::vector<std::string>> bang = {
        {kTienIchTuKhoiDong, {"bat", "tat", "dang_bat"}},
        {kTienIchLienKetSau, {"doc"}},
        {kTienIchThongBao, {"gui", "duoc_phep"}},
        {kTienIchMoNgoai, {"mo"}},
        {kTienIchCapNhat, {"kiem", "tai_va_cai"}},
    };
    // Turns each facility's short operations into full command names. For facility F, "bat"
    // becomes "F|bat", the same form the page bindings invoke.
    static const std::map<std::string, std::vector<std::string>> day_du = [] {
        std::map<std::string, std::vector<std::string>> ra;
        for (const auto& [tien_ich, cac] : bang)
            for (const auto& thao_tac : cac) ra[tien_ich].push_back(lenh_rang_buoc(tien_ich, thao_tac));
        return ra;
    }();
    return day_du;
}

std::string ten_quyen_cho(std::string_view lenh, bool cho_phep) {
    std::string ten(cho_phep ? "allow-" : "deny-");
    // "vo:window|is_maximized" becomes "allow-is-maximized", and an own command such as
    // "cap_nhat_xem" gives "allow-cap-nhat-xem".
    for (char c : phan_thao_tac(lenh)) ten.push_back(c == '_' ? '-' : c);
    return ten;
}

std::string lenh_rang_buoc(std::string_view tien_ich, std::string_view thao_tac) {
    return std::string(tien_ich) + "|" + std::string(thao_tac);
}

// A reference "M:S" names permission or set S of manifest M; lap_bang_quyen undoes this join by
// splitting at the last ':'.
std::string ban_khai_khu(std::string_view khu) { return std::string(kBanKhaiHost) + ":" + std::string(khu); }

std::string ten_tap_mac_dinh(std::string_view ban_khai) { return std::string(ban_khai) + ":" + kTapMacDinh; }

BangBanKhai lap_ban_khai() {
    BangBanKhai bang;

    BanKhai rieng;
    // The own manifest gets permissions only; no default set is assigned to it.
    for (const auto& lenh : lenh_rieng()) them_cap_quyen(rieng, lenh);
    bang.emplace(kBanKhaiRieng, std::move(rieng));

    // The host's core manifest: only a default set naming the nine areas' sets.
    BanKhai loi;
    loi.default_set = std::vector<std::string>{};
    // Each entry names an area's default set, whose manifest key is the core key, then ':' and the
    // area.
    for (const char* khu : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
        loi.default_set->push_back(ten_tap_mac_dinh(ban_khai_khu(khu)));
    bang.emplace(kBanKhaiHost, std::move(loi));

    // These keys must equal the ones ban_khai_khu produces, or the core default set above names an
    // unknown manifest and compiling the grant table fails.
    for (const auto& [khoa, cac_thao_tac] : thao_tac_host()) {
        BanKhai khu;
        khu.default_set = std::vector<std::string>{};
        for (const auto& thao_tac : cac_thao_tac) {
            them_cap_quyen(khu, thao_tac);
            // Dragging is granted on its own, never through the default set.
            if (thao_tac != "vo:window|start_dragging") khu.default_set->push_back(ten_quyen_cho(thao_tac, true));
        }
        bang.emplace(khoa, std::move(khu));
    }
    for (const auto& [khoa, cac_thao_tac] : thao_tac_plugin()) {
        BanKhai plugin;
        plugin.default_set = std::vector<std::string>{};
        for (const auto& thao_tac : cac_thao_tac) {
            them_cap_quyen(plugin, thao_tac);
            // Unlike the host areas, every plug-in operation is in its facility's default set.
            plugin.default_set->push_back(ten_quyen_cho(thao_tac, true));
        }
        bang.emplace(khoa, std::move(plugin));
    }
    return bang;
}

std::vector<TapQuyen> tap_quyen(std::string_view nguon_nha_san_xuat, std::string_view ten_mien) {
    std::string host(nguon_nha_san_xuat);
    if (host.starts_with("https://")) host.erase(0, 8);
    const std::string mau_nguon = "https://" + host;
    // This matches any subdomain of the maker's domain but not the bare domain, as MauUrl::khop
    // requires a longer host.
    const std::string mau_ten_mien = "https://*." + std::string(ten_mien);

    const std::string mac_dinh_host = ten_tap_mac_dinh(kBanKhaiHost);
    // Local pages, the maker's origin and its subdomains, all in window main, receive the core
    // default set, which expands to every host area's default set.
    TapQuyen chung{"quyen_chung", {"local", mau_nguon, mau_ten_mien}, {"main"}, {mac_dinh_host}};
    const std::string su_kien = ban_khai_khu("event");
    for (const auto& thao_tac : thao_tac_host().at(su_kien))
        chung.quyen.push_back(su_kien + ":" + ten_quyen_cho(thao_tac, true));
    // Dragging is kept out of the window area's default set, so it is granted here by name.
    chung.quyen.push_back(ban_khai_khu("window") + ":" + ten_quyen_cho("vo:window|start_dragging", true));
    // Names without ':' resolve in the own manifest. Of the own commands, ds_ten_mien,
    // luu_ten_mien and tin_vo are left to the local-only set below.
    for (const char* lenh : {"cap_nhat_xem", "dat_ban_hien", "dau_may", "dau_may_thanh_phan", "dong_app",
                             "khoi_dong_lai", "luu_may", "may_chay_song", "nang_luc_vo", "ten_may", "vo_viec",
                             "xem_may", "xin_dong_nhan", "xuat_chan_doan"})
        chung.quyen.push_back(ten_quyen_cho(lenh, true));

    // This set covers local pages in window main only; xuat_chan_doan appears in both sets.
    TapQuyen noi_bo{"quyen_noi_bo", {"local"}, {"main"}, {mac_dinh_host}};
    for (const char* lenh : {"ds_ten_mien", "luu_ten_mien", "tin_vo", "xuat_chan_doan"})
        noi_bo.quyen.push_back(ten_quyen_cho(lenh, true));

    return {std::move(chung), std::move(noi_bo)};
}

std::expected<BangQuyen, std::string> lap_bang_quyen(const BangBanKhai& ban_khai, const std::vector<TapQuyen>& tap) {
    BangQuyen bang;
    // Expansion failures write their message here, and the caller returns it.
    std::string loi;

    // The commands a member allows, default sets expanded (and guarded against cycles).
    std::function<bool(const std::string&, const std::string&, std::set<std::string>&, std::vector<std::string>&)>
        mo_rong = [&](const std::string& ban_khai_mac_dinh, const std::string& thanh_vien,
                      std::set<std::string>& dang_mo, std::vector<std::string>& ra) -> bool {
        // A member without ':' belongs to the manifest being expanded, so "allow-x" inside
        // manifest M means "M:allow-x"; with a ':', the text before the last ':' is the manifest
        // key.
        std::string khoa = ban_khai_mac_dinh;
        std::string ten = thanh_vien;
        if (auto c = thanh_vien.rfind(':'); c != std::string::npos) {
            khoa = thanh_vien.substr(0, c);
            ten = thanh_vien.substr(c + 1);
        }
        auto bk = ban_khai.find(khoa);
        if (bk == ban_khai.end()) {
            loi = "unknown manifest " + khoa;
            return false;
        }
        if (ten == kTapMacDinh) {
            if (!bk->second.default_set) {
                loi = "manifest " + khoa + " has no default set";
                return false;
            }
            // dang_mo holds the sets open on the current path, so a cycle fails, while a set
            // reached by two separate paths is simply expanded twice.
            if (!dang_mo.insert(khoa).second) {
                loi = "default set of " + khoa + " includes itself";
                return false;
            }
            for (const auto& m : *bk->second.default_set)
                if (!mo_rong(khoa, m, dang_mo, ra)) return false;
            dang_mo.erase(khoa);
            return true;
        }
        auto q = bk->second.permissions.find(ten);
        if (q == bk->second.permissions.end()) {
            loi = "unknown permission " + khoa + ":" + ten;
            return false;
        }
        // Only the permission's allow list is gathered; deny lists are not read here.
        ra.insert(ra.end(), q->second.allow.begin(), q->second.allow.end());
        return true;
    };

    for (const auto& t : tap) {
        // Compile each context once; every entry carries its compiled pattern.
        std::vector<MucQuyen> mau_muc;
        // Each origin gets one entry. "local" gives an entry with no pattern, left at the entry's
        // defaults, while any other origin is compiled and marks the entry non-local. glob_webview
        // is never filled here, so these entries match on window globs alone.
        for (const auto& nguon : t.nguon) {
            MucQuyen muc;
            muc.glob_cua_so = t.cua_so;
            if (nguon != "local") {
                auto mau = MauUrl::bien_dich(nguon);
                // The first origin outside the MauUrl subset fails the whole table.
                if (!mau) return std::unexpected(mau.error());
                muc.cuc_bo = false;
                muc.mau = std::move(*mau);
            }
            mau_muc.push_back(std::move(muc));
        }
        for (const auto& quyen : t.quyen) {
            std::vector<std::string> lenh;
            std::set<std::string> dang_mo;
            // Each permission is expanded starting from the own manifest. A command reached
            // through several permissions or sets has every resulting entry appended, duplicates
            // included.
            if (!mo_rong(kBanKhaiRieng, quyen, dang_mo, lenh)) return std::unexpected(loi);
            for (const auto& l : lenh)
                for (const auto& muc : mau_muc) bang[l].push_back(muc);
        }
    }
    return bang;
}

// '?' matches one character and '*' any run; on a mismatch, the last '*' absorbs one more
// character. For "m*n" against "main", 'm' matches, the '*' is noted, and 'n' fails on 'a' and 'i'
// through backtracking before matching the final 'n'.
bool khop_glob(std::string_view glob, std::string_view nhan) {
    // Iterative matcher with one backtrack point for the last '*'.
    std::size_t g = 0, n = 0, sao = std::string_view::npos, khop_sao = 0;
    while (n < nhan.size()) {
        if (g < glob.size() && (glob[g] == '?' || glob[g] == nhan[n])) {
            ++g, ++n;
        } else if (g < glob.size() && glob[g] == '*') {
            sao = g++;
            khop_sao = n;
        } else if (sao != std::string_view::npos) {
            g = sao + 1;
            n = ++khop_sao;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

bool duoc_phep(const BangQuyen& bang, std::string_view lenh, const NguoiGoi& nguoi_goi) {
    auto it = bang.find(lenh);
    if (it == bang.end()) return false;
    // The caller's address is parsed once, and only for a non-local caller.
    const auto url = nguoi_goi.cuc_bo ? std::nullopt : host::parse_url(nguoi_goi.dia_chi);
    for (const auto& muc : it->second) {
        // Local entries accept only local callers. Pattern entries accept only non-local callers
        // whose address parses and matches.
        const bool hop_nguon = muc.cuc_bo ? nguoi_goi.cuc_bo : (!nguoi_goi.cuc_bo && url && muc.mau->khop(*url));
        if (!hop_nguon) continue;
        const bool hop_cua_so =
            std::any_of(muc.glob_webview.begin(), muc.glob_webview.end(),
                        [&](const std::string& g) { return khop_glob(g, nguoi_goi.webview); }) ||
            std::any_of(muc.glob_cua_so.begin(), muc.glob_cua_so.end(),
                        [&](const std::string& g) { return khop_glob(g, nguoi_goi.cua_so); });
        // The first entry matching both origin and window grants; when none matches, the command
        // is refused.
        if (hop_cua_so) return true;
    }
    return false;
}

std::string loi_tu_choi(std::string_view lenh) { return host::command_refused(lenh); }
