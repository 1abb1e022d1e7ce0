#include "src/thong_bao.hpp"

#include "platform/notifications.hpp"
#include "platform/os.hpp"
#include "src/cau_hinh.hpp"

ThongBaoCuoi THONG_BAO_CUOI;

namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 1 for a stray byte.
std::size_t do_dai_ky_tu(std::string_view s, std::size_t i) {
    const std::size_t n = os::utf8_sequence_length(s, i);
    return n == 0 ? 1 : n;
}

}  // namespace

std::string cat_chuoi(std::string_view chuoi, std::size_t so_ky_tu) {
    std::size_t i = 0;
    for (std::size_t dem = 0; dem < so_ky_tu && i < chuoi.size(); ++dem) i += do_dai_ky_tu(chuoi, i);
    return std::string(chuoi.substr(0, i));
}

bool gui_thong_bao(host::App& app, const std::string& tieu_de, const std::string& noi_dung) {
    if (!doc_cau_hinh(app).thong_bao) return false;
    {
        std::lock_guard lock(THONG_BAO_CUOI.khoa);
        const auto bay_gio = os::clock().steady_now();
        if (THONG_BAO_CUOI.luc &&
            std::chrono::duration_cast<std::chrono::seconds>(bay_gio - *THONG_BAO_CUOI.luc) < kGianCachThongBao)
            return false;
        // Stored before the facility is asked: a refused notification still
        // holds the next ones back.
        THONG_BAO_CUOI.luc = bay_gio;
    }
    auto thong_bao = app.try_state<host::Notifications>();
    if (!thong_bao) return false;
    return thong_bao->show(cat_chuoi(tieu_de, kDaiTieuDeThongBao), cat_chuoi(noi_dung, kDaiNoiDungThongBao))
        .has_value();
}
