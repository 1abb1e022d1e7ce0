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

// The last `so_dong` lines of masked text joined by line feeds: a final line
// feed starts no further line, and a carriage return goes only before a line
// feed.
std::string dong_cuoi(std::string_view con, std::size_t so_dong) {
    if (con.empty()) return {};
    const bool het_bang_lf = con.ends_with('\n');
    std::string_view than = het_bang_lf ? con.substr(0, con.size() - 1) : con;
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
        const bool co_lf = het != std::string_view::npos || het_bang_lf;
        if (co_lf && dong.ends_with('\r')) dong.remove_suffix(1);
        ra.append(dong);
        if (het == std::string_view::npos) break;
        ra.push_back('\n');
        giu.remove_prefix(het + 1);
    }
    return ra;
}

// Whether the text holds at least `so_dong` lines (as dong_cuoi counts them).
bool co_du_dong(std::string_view con, std::size_t so_dong) {
    if (so_dong == 0) return true;
    if (con.empty()) return false;
    if (con.ends_with('\n')) con.remove_suffix(1);
    std::size_t dem = 1;
    for (std::size_t i = con.size(); i > 0 && dem < so_dong; --i) dem += con[i - 1] == '\n';
    return dem >= so_dong;
}

// How much of a log is read at a time while it is only looked through, and
// how far from its end the tail is first looked for.
constexpr std::size_t kKhoiDoc = 256 * 1024;
constexpr std::uint64_t kDuoiDauTien = 64 * 1024;

// [tu, den) of the file into `dem`; false on an error or when the file has
// fewer bytes than it had when it was opened.
bool doc_doan(os::FileReader& tep, std::uint64_t tu, std::uint64_t den, std::string& dem) {
    const auto so = static_cast<std::size_t>(den - tu);
    return tep.read_at(tu, so, dem) && dem.size() == so;
}

// The first line feed in [tu, den), piece by piece; none when there is none
// or the file cannot be read.
std::optional<std::uint64_t> tim_lf(os::FileReader& tep, std::uint64_t tu, std::uint64_t den, std::string& dem) {
    while (tu < den) {
        if (!doc_doan(tep, tu, std::min<std::uint64_t>(den, tu + kKhoiDoc), dem)) return std::nullopt;
        if (const auto lf = dem.find('\n'); lf != std::string::npos) return tu + lf;
        tu += dem.size();
    }
    return std::nullopt;
}

// Whether [tu, den) is valid UTF-8, piece by piece: a piece that ends inside
// a character ends before it, and the next one starts with it.
bool hop_le_utf8(os::FileReader& tep, std::uint64_t tu, std::uint64_t den, std::string& dem) {
    while (tu < den) {
        if (!doc_doan(tep, tu, std::min<std::uint64_t>(den, tu + kKhoiDoc), dem)) return false;
        std::size_t giu = dem.size();
        if (tu + dem.size() < den) {
            for (std::size_t j = dem.size(); j > 0 && j + 3 >= dem.size(); --j) {
                const auto b = static_cast<unsigned char>(dem[j - 1]);
                if ((b & 0xC0) == 0x80) continue;
                const std::size_t dai = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
                if (j - 1 + dai > dem.size()) giu = j - 1;
                break;
            }
        }
        if (giu == 0 || !os::is_valid_utf8(std::string_view(dem).substr(0, giu))) return false;
        tu += giu;
    }
    return true;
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
    return dong_cuoi(che_token(van_ban, token), so_dong);
}

std::string duoi_log_tep(os::FileReader& tep, std::uint64_t cua_so, std::size_t so_dong, std::string_view token,
                         std::string& dem) {
    const std::uint64_t het = tep.size();
    const std::uint64_t dau_doc = het - std::min(het, so_byte_duoi_log(cua_so, token));
    if (token.find('\n') != std::string_view::npos) {
        if (!doc_doan(tep, dau_doc, het, dem)) return {};
        return duoi_log(dem, cua_so, so_dong, token);
    }
    if (so_dong == 0) return {};

    // Without a line end in the token no occurrence reaches from one line
    // into the next, and the mask (its replacement, then the lines that make
    // the token again) keeps or drops each line by itself: the window starts
    // after the first line feed at or after the byte before it, and from any
    // line start on, the masked lines are those of the whole window.
    std::uint64_t dau = dau_doc;
    if (het - dau_doc > cua_so) {
        const auto lf = tim_lf(tep, het - cua_so - 1, het, dem);
        if (!lf) return {};
        dau = *lf + 1;
    }
    if (!hop_le_utf8(tep, dau, het, dem)) return {};

    // From the end back, four times as far each time, until the masked lines
    // from the first line start read are enough, or the window's start.
    for (std::uint64_t khoang = kDuoiDauTien;; khoang *= 4) {
        const std::uint64_t tu = het - std::min(het - dau, khoang);
        std::size_t bo = 0;
        if (tu == dau) {
            if (!doc_doan(tep, dau, het, dem)) return {};
        } else {
            // With the byte before, which tells whether `tu` starts a line.
            if (!doc_doan(tep, tu - 1, het, dem)) return {};
            const std::size_t lf = dem.find('\n');
            if (lf == std::string::npos) continue;
            bo = lf + 1;
        }
        std::string da_che = che_token(std::string_view(dem).substr(bo), token);
        if (tu == dau || co_du_dong(da_che, so_dong)) return dong_cuoi(da_che, so_dong);
    }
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
    std::string dem;  // one buffer for every read of the three logs
    for (const auto& log : kCacLog) {
        std::string duoi;
        if (auto tep = os::open_file_reader(duong_tep_log(app, log.ten)))
            duoi = duoi_log_tep(**tep, kCuaSoDuoiLog, log.so_dong, token, dem);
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
