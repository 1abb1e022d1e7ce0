#include "src/chan_doan.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "platform/os.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"
#include "src/cau_hinh.hpp"
#include "src/chinh_sach_cua_so.hpp"
#include "src/log.hpp"
#include "src/thu_muc_du_lieu.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace {

struct Log {
    const char* ten;
    std::size_t so_dong;
};

constexpr std::array<Log, 3> kCacLog{{{"vo.log", 300}, {"may-chay-vo.log", 400}, {"vessel-core.log", 600}}};

// Every occurrence, from the left, replaced by the mask.
std::string thay_token(std::string_view van_ban, std::string_view token) {
    std::string ra;
    ra.reserve(van_ban.size());
    std::size_t tu = 0;
    for (std::size_t vi_tri = van_ban.find(token); vi_tri != std::string_view::npos;
         vi_tri = van_ban.find(token, tu)) {
        ra.append(van_ban, tu, vi_tri - tu);
        ra += kMaToken;
        tu = vi_tri + token.size();
    }
    ra.append(van_ban, tu);
    return ra;
}

// The text without every line an occurrence touches (from the line feed
// before it to the line feed at or after its last byte).
std::string bo_dong_co_token(std::string_view van_ban, std::string_view token) {
    std::string ra;
    std::size_t tu = 0;
    for (std::size_t vi_tri = van_ban.find(token); vi_tri != std::string_view::npos;
         vi_tri = van_ban.find(token, tu)) {
        const std::size_t lf_truoc = vi_tri == 0 ? std::string_view::npos : van_ban.rfind('\n', vi_tri - 1);
        const std::size_t dau_dong = std::max(lf_truoc == std::string_view::npos ? 0 : lf_truoc + 1, tu);
        ra.append(van_ban, tu, dau_dong - tu);
        const std::size_t lf_sau = van_ban.find('\n', vi_tri + token.size() - 1);
        if (lf_sau == std::string_view::npos) return ra;
        tu = lf_sau + 1;
    }
    ra.append(van_ban, tu);
    return ra;
}

}  // namespace

std::string che_token(std::string_view van_ban, std::string_view token) {
    if (token.empty()) return std::string(van_ban);
    // One pass leaves no occurrence but one that the mask makes together with
    // what stands beside it ("a(a" from "a" and "(an)"). Masking again might
    // never end (a token inside the mask), so such a line goes whole; each
    // round shortens the text, so the rounds end.
    std::string ra = thay_token(van_ban, token);
    while (ra.find(token) != std::string::npos) ra = bo_dong_co_token(ra, token);
    return ra;
}

std::uint64_t so_byte_duoi_log(std::uint64_t cua_so, std::string_view token) {
    return cua_so + std::max<std::uint64_t>(token.size(), 1);
}

std::string duoi_log(std::string_view da_doc, std::uint64_t cua_so, std::size_t so_dong, std::string_view token) {
    std::string_view van_ban = da_doc;
    if (van_ban.size() > cua_so) {
        // The window starts a line when the byte before it is a line feed;
        // else its first, partial line goes: the text is kept from the line
        // feed at or after the byte before the window. That cut never falls
        // inside an occurrence of the token (a piece of it would stay): it
        // moves past the line the occurrence ends in.
        std::size_t tu = van_ban.find('\n', van_ban.size() - cua_so - 1);
        while (tu != std::string_view::npos && !token.empty()) {
            // An occurrence that holds this line feed and goes on after it.
            const std::size_t co = van_ban.find(token, tu + 2 > token.size() ? tu + 2 - token.size() : 0);
            if (co == std::string_view::npos || co > tu) break;
            tu = van_ban.find('\n', co + token.size() - 1);
        }
        van_ban = tu == std::string_view::npos ? std::string_view() : van_ban.substr(tu + 1);
    }
    if (so_dong == 0 || !os::is_valid_utf8(van_ban)) return {};
    // Masked before any line end changes and before the last lines are
    // chosen, so that no piece of a token that holds a line end, or CR LF,
    // survives.
    const std::string da_che = che_token(van_ban, token);
    const std::string_view con = da_che;
    // A final line feed starts no further line.
    const bool het_bang_lf = con.ends_with('\n');
    std::string_view than = het_bang_lf ? con.substr(0, con.size() - 1) : con;
    if (con.empty()) return {};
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

std::string ket_qua_tham_do(const std::optional<std::uint64_t>& ket_qua) {
    if (!ket_qua) return "None";
    return "Some(" + std::to_string(*ket_qua) + ")";
}

host::CommandResult xuat_chan_doan(host::App& app) {
    const fs::path thu_muc_du_lieu = lay_thu_muc_du_lieu(app);
    CauHinh cau_hinh = doc_cau_hinh(app);
    const std::string token = cau_hinh.token;
    if (!token.empty()) {
        // The other fields are masked as values, before their JSON escapes
        // could hide an occurrence from the pass over the whole file.
        cau_hinh.token = kMaToken;
        cau_hinh.nut = che_token(cau_hinh.nut, token);
        cau_hinh.trung_tam = che_token(cau_hinh.trung_tam, token);
        for (auto& mien : cau_hinh.ten_mien_du_phong) mien = che_token(mien, token);
    }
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
        if (os::read_file_tail(duong_tep_log(app, log.ten), so_byte_duoi_log(kCuaSoDuoiLog, token), da_doc))
            duoi = duoi_log(da_doc, kCuaSoDuoiLog, log.so_dong, token);
        noi_dung += "\n===== ";
        noi_dung += log.ten;
        noi_dung += " =====\n";
        noi_dung += duoi;
        noi_dung += "\n";
    }

    // Last, over everything: the fixed texts, the path, a field's JSON form
    // and a tail's dropped carriage returns make no occurrence either.
    noi_dung = che_token(noi_dung, token);

    const fs::path duong = thu_muc_tai_ve(app) / ("mirovanta-chan-doan-" + std::to_string(os::unix_seconds()) + ".txt");
    if (auto ghi = os::write_file_atomic(duong, noi_dung); !ghi) return std::unexpected(ghi.error().text());
    return host::Json(os::path_text(duong));
}
