/*
 * Turns configured and announced server addresses into the lists the start page uses, comparing
 * texts exactly after their trailing slashes are stripped. kiem_ten_mien is the one filter:
 * lap_ds_ten_mien applies it to the centre address, the origin and the stored fallbacks and drops
 * repeats, while chon_ten_mien_du_phong applies it to an announced list and stops at five.
 * cau_hinh_sau_luu_ten_mien compares that result with the stored list, so a record is written only
 * on change.
 */
#include "src/dia_chi.hpp"

#include <algorithm>

namespace {

// The cap counts entries that passed the rule, not entries read.
constexpr std::size_t kSoDuPhongToiDa = 5;

bool ky_tu_may_chu(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string bo_gach_cuoi(std::string_view dia_chi) {
    while (!dia_chi.empty() && dia_chi.back() == '/') dia_chi.remove_suffix(1);
    return std::string(dia_chi);
}

std::string chuan_hoa_trung_tam(std::string_view trung_tam, std::string_view goc) {
    // Emptiness is tested before the strip: "/" gives "", not the origin.
    if (trung_tam.empty()) return std::string(goc);
    return bo_gach_cuoi(trung_tam);
}

bool kiem_ten_mien(std::string_view dia_chi, const TenMienNha& nha) {
    const std::string a = bo_gach_cuoi(dia_chi);
    if (a == nha.goc) return true;
    constexpr std::string_view kLuocDo = "https://";
    if (!a.starts_with(kLuocDo)) return false;
    const std::string_view may_chu = std::string_view(a).substr(kLuocDo.size());
    if (!std::all_of(may_chu.begin(), may_chu.end(), ky_tu_may_chu)) return false;
    // The dot keeps look-alikes such as "evil<domain>" out.
    const std::string duoi = "." + std::string(nha.ten_mien);
    return may_chu.ends_with(duoi);
}

std::vector<std::string> lap_ds_ten_mien(const CauHinh& cau_hinh, const TenMienNha& nha) {
    // An empty centre address gives the origin, which the duplicate test then keeps only once.
    std::vector<std::string> ung_vien{chuan_hoa_trung_tam(cau_hinh.trung_tam, nha.goc), std::string(nha.goc)};
    ung_vien.insert(ung_vien.end(), cau_hinh.ten_mien_du_phong.begin(), cau_hinh.ten_mien_du_phong.end());
    std::vector<std::string> ds;
    for (const auto& u : ung_vien) {
        std::string a = bo_gach_cuoi(u);
        // A centre address that fails the rule is dropped, so the next candidate leads.
        if (!kiem_ten_mien(a, nha)) continue;
        if (std::find(ds.begin(), ds.end(), a) != ds.end()) continue;
        ds.push_back(std::move(a));
    }
    return ds;
}

std::vector<std::string> chon_ten_mien_du_phong(const std::vector<std::string>& ds, const TenMienNha& nha) {
    std::vector<std::string> giu;
    for (const auto& u : ds) {
        // The count is checked before each push; a duplicate takes one of the five places.
        if (giu.size() == kSoDuPhongToiDa) break;
        std::string a = bo_gach_cuoi(u);
        if (kiem_ten_mien(a, nha)) giu.push_back(std::move(a));
    }
    return giu;
}

std::optional<CauHinh> cau_hinh_sau_luu_ten_mien(const CauHinh& cau_hinh, const std::vector<std::string>& ds,
                                                 const TenMienNha& nha) {
    auto giu = chon_ten_mien_du_phong(ds, nha);
    // Vector equality is order-sensitive, so a reordered list is written again.
    if (giu == cau_hinh.ten_mien_du_phong) return std::nullopt;
    CauHinh moi = cau_hinh;
    moi.ten_mien_du_phong = std::move(giu);
    return moi;
}
