// Desktop notifications: one gate for every caller (the user's switch and at
// least 5 whole seconds since the last one let through), texts cut by
// characters before they are handed to the host's notification facility.
#pragma once

#include "platform/host.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kDaiTieuDeThongBao = 80;
inline constexpr std::size_t kDaiNoiDungThongBao = 240;
inline constexpr std::chrono::seconds kGianCachThongBao{5};

// The moment the last notification was let through, on the steady clock; none
// at start and never cleared.
struct ThongBaoCuoi {
    std::mutex khoa;
    std::optional<std::chrono::steady_clock::time_point> luc;
};
extern ThongBaoCuoi THONG_BAO_CUOI;

// At most `so_ky_tu` characters (Unicode code points) from the start of the
// UTF-8 text. A byte that starts no well-formed sequence counts as one
// character of its own, so a cut never splits a well-formed one.
std::string cat_chuoi(std::string_view chuoi, std::size_t so_ky_tu);

// True when the notification passed the gate and the facility accepted it.
bool gui_thong_bao(host::App& app, const std::string& tieu_de, const std::string& noi_dung);
