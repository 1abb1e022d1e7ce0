// Window `cap-nhat`: the update page, the scripts the shell runs in it and the
// progress rule of one download.
#pragma once

#include "platform/host.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kNhanCuaSoCapNhat = "cap-nhat";

// The hook calls; each tests that the page defines its function.
inline constexpr const char* kJsBuocCai = "window.cnBuoc && window.cnBuoc('cai')";
inline constexpr const char* kJsBuocMoLai = "window.cnBuoc && window.cnBuoc('mo_lai')";
inline constexpr const char* kJsLoi = "window.cnLoi && window.cnLoi()";

// Keeps only ASCII letters, digits, '-' and '.', in order: a version can never
// end the quoted texts of a script.
std::string loc_chuoi_ban(std::string_view chu);

// "window.__CN = { hien: '…', moi: '…' };" with both texts filtered.
std::string kich_ban_dau_cap_nhat(std::string_view hien, std::string_view moi);

// "window.cnTienDo && window.cnTienDo(pt, da)".
std::string kich_ban_tien_do(std::int64_t phan_tram, std::uint64_t da_nhan);

// The window's settings: 460 x 250, not resizable, no minimise or maximise
// button, centred, the start script at document start of every load.
host::WindowSpec dac_ta_cua_so_cap_nhat(const host::App& app, std::string_view hien, std::string_view moi);

// The update window as the update thread knows it: its label while it was
// built, none when it could not be. The thread never holds the window itself;
// the main thread looks it up again for every call.
using CuaSoCapNhat = std::optional<std::string>;

// Builds window `cap-nhat` on the main thread and waits for the outcome. Not
// on the main thread. None when the host cannot build it (the error is dropped).
CuaSoCapNhat mo_cua_so_cap_nhat(host::App& app, std::string_view hien, std::string_view moi);

// Hands `kich_ban` to the main thread to run in the update window's page, and
// does not wait. Nothing when there is no window; every error is ignored (the
// window closed, the page not loaded, the loop gone).
void chay_js(host::App& app, const CuaSoCapNhat& cua_so, std::string kich_ban);

// Closes the update window, when there is one; does not wait.
void dong_cua_so_cap_nhat(host::App& app, const CuaSoCapNhat& cua_so);

// The progress state of one download.
struct TienDoTai {
    std::uint64_t da_nhan = 0;   // received total
    std::int64_t pt_cuoi = -1;   // last percentage sent

    // For a received piece: the progress call to make, or none when the
    // percentage did not change (always none without a stated size, or with 0).
    std::optional<std::string> nhan(std::uint64_t do_dai, std::optional<std::uint64_t> kich_thuoc);
};
