// Which page may call which command: the permission manifests, the two grant
// sets and the grant table built from them, and the check the page bridge
// makes before any command code runs.
#pragma once

#include "ngu_canh/mau_url.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ------------------------------------------------------------------ manifests

struct QuyenHan {  // one permission
    std::string id;
    std::vector<std::string> allow;  // command names it allows
    std::vector<std::string> deny;   // command names it denies
};

struct BanKhai {  // one manifest
    // Members of the default set: "perm" of this manifest, or "manifest:perm" /
    // "manifest:default" of another one.
    std::optional<std::vector<std::string>> default_set;
    std::map<std::string, QuyenHan> permissions;  // ordered by identifier
};

using BangBanKhai = std::map<std::string, BanKhai>;  // ordered by manifest key

// Key of the program's own manifest; sorts before every other key.
inline constexpr const char* kBanKhaiRieng = "__vo__";

// The 17 page commands, in byte order.
const std::vector<std::string>& lenh_rieng();

// Key of the host's core manifest. Each area of the host has a manifest of
// its own, "vo:<area>", as its operations are "vo:<area>|<operation>".
inline constexpr const char* kBanKhaiHost = "vo";
// The identifier of a manifest's default set.
inline constexpr const char* kTapMacDinh = "default";

// "vo:" + the area ("window" -> "vo:window").
std::string ban_khai_khu(std::string_view khu);
// A manifest's default set as a grant set or another default set names it: "vo:window:default".
std::string ten_tap_mac_dinh(std::string_view ban_khai);

// The plug-in facilities: each is keyed "vo-tien-ich:<facility>" (its settings
// in the context and its manifest), and its operations are
// "vo-tien-ich:<facility>|<operation>".
inline constexpr const char* kTienIchTuKhoiDong = "vo-tien-ich:tu-khoi-dong";
inline constexpr const char* kTienIchLienKetSau = "vo-tien-ich:lien-ket-sau";
inline constexpr const char* kTienIchThongBao = "vo-tien-ich:thong-bao";
inline constexpr const char* kTienIchMoNgoai = "vo-tien-ich:mo-ngoai";
inline constexpr const char* kTienIchCapNhat = "vo-tien-ich:cap-nhat";

// The command that names a facility's operation, as a page's call through the
// facility's binding sends it: "<facility>|<operation>".
std::string lenh_rang_buoc(std::string_view tien_ich, std::string_view thao_tac);

// The host's operations pages may reach, by area manifest ("vo:window", ...):
// the operation names as pages send them ("vo:window|is_maximized"). Only the
// operations the host really serves are listed.
const std::map<std::string, std::vector<std::string>>& thao_tac_host();

// Operation names of the plug-in facilities, by facility (never granted).
const std::map<std::string, std::vector<std::string>>& thao_tac_plugin();

// "allow-" + the command with '_' written as '-' (after the family prefix).
std::string ten_quyen_cho(std::string_view lenh, bool cho_phep);

BangBanKhai lap_ban_khai();

// ------------------------------------------------------------------ the grant table

struct MucQuyen {  // one grant entry
    bool cuc_bo = true;            // context: local, or remote with a URL pattern
    std::optional<MauUrl> mau;     // remote only
    std::vector<std::string> glob_cua_so{"main"};
    std::vector<std::string> glob_webview;
};

using BangQuyen = std::map<std::string, std::vector<MucQuyen>, std::less<>>;

struct TapQuyen {  // a grant set
    std::string ten;
    std::vector<std::string> nguon;  // "local", or a URL pattern text
    std::vector<std::string> cua_so;
    std::vector<std::string> quyen;  // "manifest:permission" or "manifest:default" or an own permission
};

// `quyen_chung` and `quyen_noi_bo` for the maker's origin and domain.
std::vector<TapQuyen> tap_quyen(std::string_view nguon_nha_san_xuat, std::string_view ten_mien);

// Resolves the sets against the manifests. Fails (with a reason) when a set
// names a permission no manifest has or a pattern outside what the matcher
// supports: start-up refuses to run with such a table.
std::expected<BangQuyen, std::string> lap_bang_quyen(const BangBanKhai& ban_khai, const std::vector<TapQuyen>& tap);

// Who is calling: the window and web view labels and the calling document.
struct NguoiGoi {
    std::string cua_so;
    std::string webview;
    bool cuc_bo = false;  // served on the host's exact local page origin
    std::string dia_chi;  // the document's committed address (remote pages)
};

// True when at least one entry of the command's key applies to the caller.
bool duoc_phep(const BangQuyen& bang, std::string_view lenh, const NguoiGoi& nguoi_goi);

// The host's answer to a refused call; names the command as the page sent it.
std::string loi_tu_choi(std::string_view lenh);

// A window glob: '*' any run, '?' one character, everything else literal.
bool khop_glob(std::string_view glob, std::string_view nhan);
