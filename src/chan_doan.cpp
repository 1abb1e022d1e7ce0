#include "src/chan_doan.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "platform/os.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"
#include "src/cau_hinh.hpp"
#include "src/chinh_sach_cua_so.hpp"
#include "src/log.hpp"
#include "src/thu_muc_du_lieu.hpp"

#include <array>
#include <vector>

namespace {

struct Log {
    const char* ten;
    std::size_t so_dong;
};

constexpr std::array<Log, 3> kCacLog{{{"vo.log", 300}, {"may-chay-vo.log", 400}, {"vessel-core.log", 600}}};

// A pass of the masking can make a new occurrence out of "(an)" and the text
// beside it; passes go on until none is left, within a bound.
constexpr int kSoLuotChe = 16;

}  // namespace

std::string duoi_log(std::string_view da_doc, std::uint64_t cua_so, std::size_t so_dong) {
    std::string_view van_ban = da_doc;
    if (van_ban.size() > cua_so) {
        const char truoc = van_ban.front();
        van_ban.remove_prefix(van_ban.size() - cua_so);
        if (truoc != '\n') {
            const auto het = van_ban.find('\n');
            van_ban = het == std::string_view::npos ? std::string_view() : van_ban.substr(het + 1);
        }
    }
    if (so_dong == 0 || !os::is_valid_utf8(van_ban)) return {};
    // A final line feed starts no further line.
    const bool het_bang_lf = van_ban.ends_with('\n');
    std::string_view than = het_bang_lf ? van_ban.substr(0, van_ban.size() - 1) : van_ban;
    if (van_ban.empty()) return {};
    // Back from the end to the line feed before the first kept line.
    std::size_t dau = 0;
    std::size_t dem = 0;
    for (std::size_t i = than.size(); i > 0; --i) {
        if (than[i - 1] == '\n' && ++dem == so_dong) {
            dau = i;
            break;
        }
    }
    std::string_view giu = than.substr(dau);
    std::string ra;
    ra.reserve(giu.size());
    while (true) {
        const auto het = giu.find('\n');
        std::string_view dong = giu.substr(0, het);
        // Only a carriage return before a line feed goes.
        const bool co_lf = het != std::string_view::npos || het_bang_lf;
        if (co_lf && dong.ends_with('\r')) dong.remove_suffix(1);
        ra.append(dong);
        if (het == std::string_view::npos) break;
        ra.push_back('\n');
        giu.remove_prefix(het + 1);
    }
    return ra;
}

std::string che_token(std::string van_ban, std::string_view token) {
    if (token.empty()) return van_ban;
    for (int luot = 0; luot < kSoLuotChe; ++luot) {
        std::size_t vi_tri = van_ban.find(token);
        if (vi_tri == std::string::npos) break;
        std::string ra;
        ra.reserve(van_ban.size());
        std::size_t tu = 0;
        for (; vi_tri != std::string::npos; vi_tri = van_ban.find(token, tu)) {
            ra.append(van_ban, tu, vi_tri - tu);
            ra += kMaToken;
            tu = vi_tri + token.size();
        }
        ra.append(van_ban, tu);
        van_ban = std::move(ra);
        // A token inside "(an)" would be found again for ever.
        if (std::string_view(kMaToken).find(token) != std::string_view::npos) break;
    }
    return van_ban;
}

std::string ket_qua_tham_do(const std::optional<std::uint64_t>& ket_qua) {
    if (!ket_qua) return "None";
    return "Some(" + std::to_string(*ket_qua) + ")";
}

host::CommandResult xuat_chan_doan(host::App& app) {
    const fs::path thu_muc_du_lieu = lay_thu_muc_du_lieu(app);
    CauHinh cau_hinh = doc_cau_hinh(app);
    const std::string token = cau_hinh.token;
    if (!cau_hinh.token.empty()) cau_hinh.token = kMaToken;
    const auto tham_do = hoi_may_chay(app);

    std::string noi_dung;
    noi_dung += "Mirovanta - goi chan doan\n";
    noi_dung += "vo: " + app.context().version + "\n";
    noi_dung += "he: " + std::string(os::system_word()) + " " + std::string(os::cpu_word()) + "\n";
    noi_dung += "thu muc: " + os::path_text(thu_muc_du_lieu) + "\n";
    noi_dung += "may chay tra loi: " + ket_qua_tham_do(tham_do) + "\n";
    noi_dung += "cau hinh: " + xuat_json_cau_hinh(cau_hinh) + "\n";
    std::string da_doc;  // one buffer for the three windows
    for (const auto& log : kCacLog) {
        std::string duoi;
        if (os::read_file_tail(duong_tep_log(app, log.ten), kCuaSoDuoiLog + 1, da_doc))
            duoi = che_token(duoi_log(da_doc, kCuaSoDuoiLog, log.so_dong), token);
        noi_dung += "\n===== ";
        noi_dung += log.ten;
        noi_dung += " =====\n";
        noi_dung += duoi;
        noi_dung += "\n";
    }

    const fs::path duong = thu_muc_tai_ve(app) / ("mirovanta-chan-doan-" + std::to_string(os::unix_seconds()) + ".txt");
    if (auto ghi = os::write_file_atomic(duong, noi_dung); !ghi) return std::unexpected(ghi.error().text());
    return host::Json(os::path_text(duong));
}
