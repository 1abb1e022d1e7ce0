// The compiled application context: everything start-up builds the host on.
// Built once, on start-up's context thread, and read-only afterwards.
#pragma once

#include "ngu_canh/bang_trang.hpp"
#include "ngu_canh/bieu_tuong.hpp"
#include "ngu_canh/quyen.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PhienBanNgu {  // a semantic version
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;
};

// Reads "MAJOR.MINOR.PATCH[-pre][+build]"; none when the text is not a version.
std::optional<PhienBanNgu> doc_phien_ban_ngu(const std::string& text);

struct ThongTinGoi {
    std::string name;
    PhienBanNgu version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The host's web-view options for every page of every window.
struct CaiDatTrang {
    bool global_api = true;          // the host's global page API object in every page
    std::optional<std::string> csp;  // none, in development too
    bool freeze_prototype = false;
    bool asset_protocol = false;     // pages cannot load local files through the host
    bool isolation_pattern = false;  // the plain pattern: pages talk to the host directly
};

// Keys of the two plug-in facilities that carry settings.
inline constexpr const char* kKhoaDeepLink = kTienIchLienKetSau;
inline constexpr const char* kKhoaUpdater = kTienIchCapNhat;

// Scheme of the deep links, and the product's fixed identity.
inline constexpr const char* kLuocDoDeepLink = "mirovanta";
inline constexpr const char* kTenSanPham = "Mirovanta";
inline constexpr const char* kPhienBan = "0.1.43";

// The page bindings of the five plug-in facilities, in the order of the global
// page scripts: start at log-on, deep links, notifications, opening
// externally, the updater. Each attaches an object under `thuoc_tinh` to the
// page API object, whose `goi(thao_tac, doiSo)` calls the facility's
// operation through the page bridge.
struct RangBuocTrang {
    const char* thuoc_tinh;  // the property on window.__VO__
    const char* tien_ich;    // the facility whose operations its calls name
};
inline constexpr RangBuocTrang kRangBuocTrang[] = {
    {"autostart", kTienIchTuKhoiDong}, {"deepLink", kTienIchLienKetSau}, {"notification", kTienIchThongBao},
    {"opener", kTienIchMoNgoai},       {"updater", kTienIchCapNhat},
};

struct NguCanhApp {
    // identity
    std::string product_name;
    std::string executable_name;
    std::string version;
    std::string identifier;
    // packaging
    std::filesystem::path page_folder;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_binaries;
    // plug-in name -> settings, in insertion order
    nlohmann::ordered_json plugin_settings;
    std::shared_ptr<const BangTrang> pages;
    std::optional<BieuTuong> default_window_icon;
    ThongTinGoi package_info;
    // Who may call what: the manifests and the grant table the bridge checks.
    BangBanKhai manifests;
    BangQuyen grants;
    CaiDatTrang page_settings;
    // The host's page API bundle, then the page bindings of start at log-on, deep
    // links, notifications, opening externally and the updater.
    std::vector<std::string> global_page_scripts;

    // Convenience views of the build settings the shell uses.
    std::string maker_origin;
    std::string maker_domain;
};

// The system's standard icon size handed to the icon loader (0 when unknown).
NguCanhApp lap_ngu_canh(std::vector<TrangNhung> mo_ta_trang, int kich_thuoc_bieu_tuong_he_thong = 0);

// The host's page API bundle and the five plug-in bindings (kRangBuocTrang).
std::vector<std::string> kich_ban_trang_chung();
