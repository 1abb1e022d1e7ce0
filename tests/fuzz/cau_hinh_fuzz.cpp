// "cau-hinh.json": every text the reader accepts, in the object or the array
// form, writes in both of the writer's forms and reads back as the same record;
// the indented writer is a fixed point; an array form written independently
// of the shell's writer reads back as the same record too.
#include "kiem.hpp"
#include "src/cau_hinh.hpp"

#include <nlohmann/json.hpp>

namespace {

std::string dang_mang(const CauHinh& ch) {
    nlohmann::ordered_json m = nlohmann::ordered_json::array();
    m.push_back(ch.nut);
    m.push_back(ch.token);
    m.push_back(ch.trung_tam);
    m.push_back(ch.ten_mien_du_phong);
    m.push_back(ch.khay);
    m.push_back(ch.giu_thuc);
    m.push_back(ch.thong_bao);
    if (ch.cua_so) {
        const ViTriCuaSo& v = *ch.cua_so;
        m.push_back({v.x, v.y, v.rong, v.cao, v.phong_to});
    } else {
        m.push_back(nullptr);
    }
    return m.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto ch = phan_tich_cau_hinh(van_ban(data, size));
    if (!ch) return 0;

    const auto tep = dinh_dang_cau_hinh(*ch);
    KIEM(tep.has_value());  // an accepted record holds UTF-8 texts only
    const auto doc_lai = phan_tich_cau_hinh(*tep);
    KIEM(doc_lai == ch);
    KIEM(dinh_dang_cau_hinh(*doc_lai) == tep);
    KIEM(!tep->ends_with('\n'));

    KIEM(phan_tich_cau_hinh(xuat_json_cau_hinh(*ch)) == ch);
    KIEM(phan_tich_cau_hinh(dang_mang(*ch)) == ch);
    return 0;
}
