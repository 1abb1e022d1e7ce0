#include "src/chinh_sach_cua_so.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "platform/opener.hpp"
#include "platform/os.hpp"
#include "platform/page_server.hpp"
#include "src/thu_muc_du_lieu.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kSoLonNhat = 100;

bool la_chu_scheme(char c, bool dau) {
    const bool chu = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (dau) return chu;
    return chu || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string thuong(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The text form of a parsed address: what the system's handler receives.
std::string noi_lai(const host::Url& url) {
    std::string out = url.scheme + "://";
    if (!url.username.empty() || !url.password.empty()) {
        out += url.username;
        if (!url.password.empty()) out += ":" + url.password;
        out += "@";
    }
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    out += url.path;
    if (!url.query.empty()) out += "?" + url.query;
    if (!url.fragment.empty()) out += "#" + url.fragment;
    return out;
}

// Names handed to downloads that have not ended yet. They count as taken, so
// downloads of one name started together get distinct files although none of
// them exists on disk when the next one is placed.
struct TaiVeDangChay {
    std::mutex khoa;
    std::vector<std::pair<std::string, fs::path>> ds;  // address, destination
};

std::shared_ptr<TaiVeDangChay> tai_ve_dang_chay(host::App& app) {
    if (auto co = app.try_state<TaiVeDangChay>()) return co;
    app.manage(std::make_shared<TaiVeDangChay>());
    return app.try_state<TaiVeDangChay>();
}

// The program's own origins: the host's page scheme, and https on the maker's
// domain itself or on any host below it.
bool la_nguon_rieng(const host::App& app, const DiaChiCuaSo& d) {
    if (d.scheme == host::kLocalPageScheme) return true;
    if (d.scheme != "https" || !d.url) return false;
    // The step for the local page origin's host allows nothing here: that
    // origin is not http(s) on this host ("vo://localhost"), and "localhost"
    // over http(s) is a real loopback name, whose servers (the engine's among
    // them) a page of this window must never load.
    const auto& host_name = d.url->host;
    const std::string& mien = app.context().maker_domain;
    return !mien.empty() &&
           (host_name == mien || (host_name.size() > mien.size() + 1 && host_name.ends_with(mien) &&
                                  host_name[host_name.size() - mien.size() - 1] == '.'));
}

}  // namespace

DiaChiCuaSo phan_tich_dia_chi(std::string_view text) {
    DiaChiCuaSo ra;
    const auto hai_cham = text.find(':');
    if (hai_cham == std::string_view::npos || hai_cham == 0) return ra;
    for (std::size_t i = 0; i < hai_cham; ++i)
        if (!la_chu_scheme(text[i], i == 0)) return ra;
    ra.scheme = thuong(text.substr(0, hai_cham));
    ra.url = host::parse_url(text);
    if (ra.url) {
        ra.van_ban = noi_lai(*ra.url);
    } else if (ra.scheme != "http" && ra.scheme != "https") {
        // mailto and the other schemes without an authority: only the scheme
        // has a normal form.
        ra.van_ban = ra.scheme + std::string(text.substr(hai_cham));
    }
    return ra;
}

bool loc_dieu_huong(host::App& app, const std::string& dia_chi, bool cho_mo_ngoai) {
    const auto d = phan_tich_dia_chi(dia_chi);
    if (d.scheme == host::kLocalPageScheme || d.scheme == "about" || d.scheme == "data") return true;
    // A blob document has the origin of the page that made it ("blob:" and
    // that origin): the blobs of the program's own pages load, another
    // origin's are refused like its pages, and go nowhere (no other program
    // can open a blob).
    if (d.scheme == "blob") return la_nguon_rieng(app, phan_tich_dia_chi(std::string_view(dia_chi).substr(5)));
    if (la_nguon_rieng(app, d)) return true;
    if (cho_mo_ngoai) mo_ben_ngoai(app, d);
    return false;
}

void xu_ly_cua_so_moi(host::App& app, const std::string& dia_chi, bool cho_mo_ngoai) {
    if (cho_mo_ngoai) mo_ben_ngoai(app, phan_tich_dia_chi(dia_chi));
}

void mo_ben_ngoai(host::App& app, const DiaChiCuaSo& dia_chi) {
    if (dia_chi.scheme != "http" && dia_chi.scheme != "https" && dia_chi.scheme != "mailto") return;
    // A web address that does not parse has no normal form to hand over.
    if (dia_chi.van_ban.empty()) return;
    auto opener = app.try_state<host::Opener>();
    if (!opener) return;
    (void)opener->open_url(dia_chi.van_ban);
}

// ------------------------------------------------------------ downloads

std::string ten_tai_ve(const fs::path& de_xuat) {
    const std::string ten = os::path_text(de_xuat.filename());
    if (ten.empty() || ten == "." || ten == "..") return kTenTaiVeMacDinh;
    return ten;
}

std::string ten_danh_so(const std::string& ten, int n) {
    // The extension starts at the last dot, unless that dot is the first
    // character and the only one (".env" is all stem); "notes." keeps its dot.
    const auto cham = ten.rfind('.');
    const bool co_duoi = cham != std::string::npos && cham != 0;
    const std::string than = co_duoi ? ten.substr(0, cham) : ten;
    const std::string duoi = co_duoi ? ten.substr(cham) : std::string();
    return than + " (" + std::to_string(n) + ")" + duoi;
}

std::optional<fs::path> chon_duong_tai_ve(const fs::path& thu_muc, const std::string& ten,
                                          const std::function<bool(const fs::path&)>& da_co) {
    if (auto duong = thu_muc / ten; !da_co(duong)) return duong;
    for (int n = 2; n <= kSoLonNhat; ++n)
        if (auto duong = thu_muc / ten_danh_so(ten, n); !da_co(duong)) return duong;
    return std::nullopt;
}

fs::path thu_muc_tai_ve(const host::App& app) {
    if (auto thu_muc = os::downloads_folder(os::process_environment()))
        if (os::create_directories(*thu_muc)) return *thu_muc;
    return lay_thu_muc_du_lieu(app);
}

bool xu_ly_tai_ve(host::App& app, host::DownloadEvent& su_kien) {
    auto dang_chay = tai_ve_dang_chay(app);
    if (su_kien.kind == host::DownloadEvent::Kind::requested) {
        const fs::path thu_muc = thu_muc_tai_ve(app);
        const std::string ten = ten_tai_ve(su_kien.destination);
        std::lock_guard lock(dang_chay->khoa);
        // Taken: anything at the path (a folder too, a dangling link too), or
        // a name another running download holds.
        auto da_co = [&](const fs::path& duong) {
            if (os::exists(duong)) return true;
            return std::any_of(dang_chay->ds.begin(), dang_chay->ds.end(),
                               [&](const auto& giu) { return giu.second == duong; });
        };
        auto duong = chon_duong_tai_ve(thu_muc, ten, da_co);
        if (!duong) return false;  // never overwrite: the host cancels it and reports its end
        dang_chay->ds.emplace_back(su_kien.url, *duong);
        su_kien.destination = *duong;
        return true;
    }

    {
        std::lock_guard lock(dang_chay->khoa);
        auto& ds = dang_chay->ds;
        auto it = ds.end();
        if (su_kien.path) it = std::find_if(ds.begin(), ds.end(), [&](const auto& g) { return g.second == *su_kien.path; });
        if (it == ds.end()) it = std::find_if(ds.begin(), ds.end(), [&](const auto& g) { return g.first == su_kien.url; });
        if (it != ds.end()) ds.erase(it);
    }
    host::Json tin = host::Json::object();
    tin["duong"] = su_kien.path ? host::Json(os::path_text(*su_kien.path)) : host::Json(nullptr);
    tin["ok"] = su_kien.success;
    (void)app.emit(kSuKienDaTai, tin);
    return true;
}
