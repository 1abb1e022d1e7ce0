#include "src/thu_muc_du_lieu.hpp"

namespace {

// THU_MUC_DU_LIEU: written at most once, by the migration on the main thread
// before any other thread of the shell exists; read-only afterwards, so plain
// variables need no lock.
fs::path ghi_de;
bool co_ghi_de = false;

void dat_ghi_de(const fs::path& duong) {
    if (co_ghi_de) return;
    ghi_de = duong;
    co_ghi_de = true;
}

}  // namespace

fs::path thu_muc_du_lieu_ghi_de() { return co_ghi_de ? ghi_de : fs::path(); }

void dat_lai_thu_muc_du_lieu_ghi_de_cho_thu() {
    ghi_de.clear();
    co_ghi_de = false;
}

fs::path lay_thu_muc_du_lieu(const host::App& app) {
    fs::path thu_muc;
    if (co_ghi_de) {
        thu_muc = ghi_de;
    } else if (auto cua_host = app.app_data_dir()) {
        thu_muc = *cua_host;
    } else {
        thu_muc = ".";
    }
    (void)os::create_directories(thu_muc);  // a failure shows up in the caller's own file operation
    return thu_muc;
}

fs::path lay_tep_vua_cap_nhat(const host::App& app) { return lay_thu_muc_du_lieu(app) / "vua-cap-nhat.txt"; }

std::vector<std::string> di_chuyen_thu_muc_du_lieu(const std::string& dinh_danh, const std::string& dinh_danh_cu,
                                                   const os::Environment& env) {
    std::vector<std::string> thong_diep;
    if (dinh_danh == dinh_danh_cu) return thong_diep;

    // The roaming pair first, then the local one; a base folder the environment
    // does not give (or gives as invalid UTF-8) leaves its pair out.
    std::vector<std::pair<fs::path, fs::path>> cap;
    for (const auto& goc : {os::roaming_data_folder(env), os::local_data_folder(env)}) {
        if (goc) cap.emplace_back(*goc / dinh_danh_cu, *goc / dinh_danh);
    }

    for (std::size_t i = 0; i < cap.size(); ++i) {
        const auto& [cu, moi] = cap[i];
        if (!os::exists(cu)) continue;
        // A listable folder with any entry holds data of its own: leave both.
        if (auto co = os::directory_has_entries(moi); co && *co) continue;
        if (os::exists(moi)) (void)os::remove_empty_directory(moi);
        if (auto doi = os::rename(cu, moi)) {
            thong_diep.push_back("doi ten " + os::path_text(cu) + " -> " + os::path_text(moi));
        } else {
            thong_diep.push_back("KHONG doi ten duoc " + os::path_text(cu) + " (" + doi.error().text() +
                                 ") - dung tiep thu muc cu");
            if (i == 0) dat_ghi_de(cu);
        }
    }
    return thong_diep;
}

std::string noi_thong_diep(const std::vector<std::string>& thong_diep) {
    std::string van_ban;
    for (const auto& m : thong_diep) {
        if (!van_ban.empty()) van_ban += "; ";
        van_ban += m;
    }
    return van_ban;
}
