// The policies of window `main`'s web view: which addresses it may load, what
// happens to a page's request for a new window, and where downloads are saved.
#pragma once

#include "platform/host.hpp"
#include "platform/url.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kSuKienDaTai = "da-tai";
inline constexpr const char* kTenTaiVeMacDinh = "mirovanta-tai-ve";

// An address as the policies see it.
struct DiaChiCuaSo {
    std::string scheme;            // lower case; empty when the text has none
    std::optional<host::Url> url;  // the parts of a "scheme://host..." address
    std::string van_ban;           // the normalised text handed to the system
};

DiaChiCuaSo phan_tich_dia_chi(std::string_view text);

// Navigation policy: true lets window `main` load the address. A refused
// address goes to mo_ben_ngoai first, unless `cho_mo_ngoai` is false: the
// host could not tie the navigation to the main frame's own document or to
// the user (a frame's navigation, a script's without a click), and the
// address then goes nowhere. A blob address counts by the origin it carries.
bool loc_dieu_huong(host::App& app, const std::string& dia_chi, bool cho_mo_ngoai = true);

// New-window policy: no page gets a second window; the address goes to
// mo_ben_ngoai, unless `cho_mo_ngoai` is false: the request did not come from
// a click or key of the user's (a frame may ask too), and the address then
// goes nowhere. The host refuses the window after this call.
void xu_ly_cua_so_moi(host::App& app, const std::string& dia_chi, bool cho_mo_ngoai = true);

// Hands an http, https or mailto address to the system's default handler
// through the host's opener; anything else, and every failure, is dropped.
void mo_ben_ngoai(host::App& app, const DiaChiCuaSo& dia_chi);

// Download handler. `requested`: the shell picks a free name in the Downloads
// folder (or the data folder) and replaces the destination; false when every
// numbered name is taken, and the host then cancels the download, whose end it
// reports like any other. `finished`: "da-tai" with TinTaiVe {duong, ok}.
bool xu_ly_tai_ve(host::App& app, host::DownloadEvent& su_kien);

// ------------------------------------------------------------ the name rule

// The file name to save under for the web view's proposed destination: its last
// component as text, or kTenTaiVeMacDinh when that is empty, "." or "..".
std::string ten_tai_ve(const std::filesystem::path& de_xuat);

// `ten` numbered n: stem + " (" + n + ")" + extension, split at the last dot.
std::string ten_danh_so(const std::string& ten, int n);

// The first free path among thu_muc/ten and its numbered forms 2 to 100, or
// none when every one is taken.
std::optional<std::filesystem::path> chon_duong_tai_ve(const std::filesystem::path& thu_muc, const std::string& ten,
                                                       const std::function<bool(const std::filesystem::path&)>& da_co);

// The folder downloads go to: the user's Downloads folder, else the data folder.
std::filesystem::path thu_muc_tai_ve(const host::App& app);
