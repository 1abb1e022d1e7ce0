// Server addresses, one per input line: an address that passes the domain rule
// is an https address whose host lies in the maker's domain (read by the URL
// parser too); the lists built from the configuration and from an announced
// list hold only such addresses, without trailing '/', in their given order.
#include "kiem.hpp"
#include "ngu_canh/cai_dat_build.hpp"
#include "platform/url.hpp"
#include "src/dia_chi.hpp"

#include <algorithm>
#include <set>

namespace {

const TenMienNha kNha{cai_dat_build::kNguonNhaSanXuat, cai_dat_build::kTenMienNhaSanXuat};

bool la_day_con(const std::vector<std::string>& con, const std::vector<std::string>& cha) {
    std::size_t j = 0;
    for (const auto& x : cha)
        if (j < con.size() && con[j] == x) ++j;
    return j == con.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto dong = cac_dong(van_ban(data, size));
    std::vector<std::string> ds(dong.begin(), dong.end());
    const std::string mien = cai_dat_build::kTenMienNhaSanXuat;

    for (const auto& a : ds) {
        const std::string gon = bo_gach_cuoi(a);
        KIEM(gon.empty() || gon.back() != '/');
        KIEM(a.starts_with(gon));
        const std::string tt = chuan_hoa_trung_tam(a, kNha.goc);
        KIEM(a.empty() ? tt == kNha.goc : tt == gon);
        if (!kiem_ten_mien(a, kNha)) continue;
        KIEM(kiem_ten_mien(gon, kNha));
        const auto url = host::parse_url(gon);
        KIEM(url && url->scheme == "https" && !url->port && url->username.empty() && url->password.empty());
        KIEM(url->host == mien || url->host.ends_with("." + mien));
        KIEM(url->path == "/" && url->query.empty() && url->fragment.empty());
    }

    CauHinh ch;
    ch.trung_tam = ds.front();
    ch.ten_mien_du_phong.assign(ds.begin() + 1, ds.end());
    const auto thu = lap_ds_ten_mien(ch, kNha);
    KIEM(!thu.empty());  // the maker's origin always passes
    KIEM(std::set<std::string>(thu.begin(), thu.end()).size() == thu.size());
    for (const auto& a : thu) KIEM(kiem_ten_mien(a, kNha) && bo_gach_cuoi(a) == a);

    const auto giu = chon_ten_mien_du_phong(ds, kNha);
    KIEM(giu.size() <= 5);
    std::vector<std::string> qua;
    for (const auto& a : ds)
        if (kiem_ten_mien(a, kNha)) qua.push_back(bo_gach_cuoi(a));
    KIEM(la_day_con(giu, qua) && giu.size() == std::min<std::size_t>(qua.size(), 5));

    const auto moi = cau_hinh_sau_luu_ten_mien(ch, ds, kNha);
    KIEM(moi.has_value() == (giu != ch.ten_mien_du_phong));
    if (moi) KIEM(moi->ten_mien_du_phong == giu && moi->trung_tam == ch.trung_tam);
    return 0;
}
