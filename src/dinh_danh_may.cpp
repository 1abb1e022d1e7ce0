#include "src/dinh_danh_may.hpp"

#include <optional>

namespace {

// A value from the environment, only when it is valid Unicode.
std::optional<std::string> bien_hop_le(const os::Environment& env, std::string_view ten) {
    auto gia_tri = env.get(ten);
    if (!gia_tri || !os::is_valid_utf8(*gia_tri)) return std::nullopt;
    return gia_tri;
}

// The last word of a line split at runs of Unicode white space; none when the
// line holds only white space.
std::optional<std::string> tu_cuoi(std::string_view dong) {
    const std::string gon = os::trim_unicode_space(dong);
    if (gon.empty()) return std::nullopt;
    std::string_view s(gon);
    std::size_t dau_tu = 0;
    for (std::size_t i = 0; i < s.size();) {
        // The text is valid UTF-8, so a white-space sequence can only match
        // where a character begins.
        if (const auto n = os::leading_unicode_space(s.substr(i))) {
            i += n;
            dau_tu = i;
        } else {
            ++i;
        }
    }
    return std::string(s.substr(dau_tu));
}

char thuong_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool bang_khong_ke_hoa(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (thuong_ascii(a[i]) != thuong_ascii(b[i])) return false;
    return true;
}

}  // namespace

std::vector<std::string> tach_dong_dau_ra(std::string_view dau_ra) {
    const std::string van_ban = os::to_valid_utf8(dau_ra);
    std::vector<std::string> dong;
    std::string_view con(van_ban);
    while (!con.empty()) {
        const auto het = con.find('\n');
        std::string_view mot = con.substr(0, het);
        if (het != std::string_view::npos && mot.ends_with('\r')) mot.remove_suffix(1);
        dong.emplace_back(mot);
        if (het == std::string_view::npos) break;
        con.remove_prefix(het + 1);
    }
    return dong;
}

std::string ten_may(const os::Environment& env, os::IdentitySources& nguon) {
    if (auto ten = bien_hop_le(env, "COMPUTERNAME")) return *ten;
    if (auto ten = bien_hop_le(env, "HOSTNAME")) return *ten;
    // Windows always sets COMPUTERNAME; other systems leave the name to the kernel.
    if (auto ten = nguon.kernel_host_name(); ten && !ten->empty() && os::is_valid_utf8(*ten)) return *ten;
    return kTenMayKhongTen;
}

std::string dau_may(const os::Environment& env, os::IdentitySources& nguon) {
    if (auto dau_ra = nguon.machine_guid_output()) {
        for (const auto& dong : tach_dong_dau_ra(*dau_ra)) {
            if (dong.find("MachineGuid") == std::string::npos) continue;
            if (auto tu = tu_cuoi(dong)) return *tu;
            break;  // only the first such line counts
        }
    }
    return ten_may(env, nguon);
}

void them_thanh_phan(ThanhPhanMay& thanh_phan, const std::string& khoa, std::string_view gia_tri) {
    const std::string gon = os::trim_unicode_space(gia_tri);
    if (gon.empty() || gon == "0" || bang_khong_ke_hoa(gon, "none") || bang_khong_ke_hoa(gon, "default string")) return;
    thanh_phan[khoa] = gon;
}

ThanhPhanMay dau_may_thanh_phan(const os::Environment& env, os::IdentitySources& nguon) {
    ThanhPhanMay ra;
    const std::string guid = dau_may(env, nguon);
    if (guid != ten_may(env, nguon)) them_thanh_phan(ra, "guid", guid);
    auto dau_ra = nguon.hardware_output();
    if (!dau_ra) return ra;
    const auto dong = tach_dong_dau_ra(*dau_ra);
    auto thu = [&](std::size_t i) -> std::string_view { return i < dong.size() ? std::string_view(dong[i]) : ""; };
    them_thanh_phan(ra, "o_dia", thu(0));
    them_thanh_phan(ra, "bo_mach", thu(1));
    them_thanh_phan(ra, "mac", thu(2));
    return ra;
}

os::IdentitySources& nguon_dinh_danh(const host::App& app) {
    if (auto nguon = app.try_state<os::IdentitySources>()) return *nguon;
    return os::system_identity_sources();
}

host::Json json_thanh_phan(const ThanhPhanMay& thanh_phan) {
    // The map's order is the byte order of the keys: bo_mach, guid, mac, o_dia.
    host::Json ra = host::Json::object();
    for (const auto& [khoa, gia_tri] : thanh_phan) ra[khoa] = gia_tri;
    return ra;
}
