/*
 * Turns an icon image in resource layout into RGBA. chuyen_anh_bieu_tuong copies the colour
 * bitmap, takes alpha from the mask when the bitmap carries none, and swaps blue and red.
 * tai_nguyen_bieu_tuong draws the emblem in that layout, and nap_bieu_tuong_mac_dinh chains the
 * two.
 */
#include "ngu_canh/bieu_tuong.hpp"

#include <algorithm>
#include <cmath>

std::optional<BieuTuong> chuyen_anh_bieu_tuong(const AnhBieuTuong& anh) {
    if (anh.mau.empty()) return std::nullopt;  // monochrome
    // Bytes for rong×cao pixels at four bytes each, so a 32×32 icon needs 4096; any bytes past
    // this are left out of the copy below.
    const std::size_t can = std::size_t{anh.rong} * anh.cao * 4;
    if (anh.mau.size() < can) return std::nullopt;  // fewer scan lines than the height

    BieuTuong ra{std::vector<std::uint8_t>(anh.mau.begin(), anh.mau.begin() + static_cast<std::ptrdiff_t>(can)),
                 anh.rong, anh.cao};
    bool co_alpha = false;
    // A single nonzero alpha byte means the bitmap carries its own alpha, and the mask is then not
    // read.
    for (std::size_t i = 3; i < ra.rgba.size(); i += 4) {
        if (ra.rgba[i] != 0) {
            co_alpha = true;
            break;
        }
    }
    if (!co_alpha) {
        if (anh.mat_na.size() < can) return std::nullopt;  // short read of the mask
        const std::size_t so_diem = std::min(ra.rgba.size(), anh.mat_na.size()) / 4;
        // A first mask byte of 0 means opaque, so it becomes alpha 255, and any other value
        // becomes 0.
        for (std::size_t i = 0; i < so_diem; ++i) ra.rgba[i * 4 + 3] = anh.mat_na[i * 4] == 0 ? 255 : 0;
    }
    // Swapping bytes 0 and 2 of each pixel turns blue, green, red, alpha into red, green, blue,
    // alpha.
    for (std::size_t i = 0; i + 3 < ra.rgba.size(); i += 4) std::swap(ra.rgba[i], ra.rgba[i + 2]);
    return ra;
}

// The emblem: a green shield (#1ABE17) on a transparent ground, alpha carried in
// the colour bitmap like the 32-bit images of the icon file.
AnhBieuTuong tai_nguyen_bieu_tuong(std::uint32_t kich_thuoc) {
    AnhBieuTuong anh;
    anh.rong = anh.cao = kich_thuoc;
    anh.mau.assign(std::size_t{kich_thuoc} * kich_thuoc * 4, 0);
    anh.mat_na.assign(anh.mau.size(), 0xff);
    const double n = kich_thuoc;
    for (std::uint32_t y = 0; y < kich_thuoc; ++y) {
        for (std::uint32_t x = 0; x < kich_thuoc; ++x) {
            const double u = (x + 0.5) / n - 0.5;  // -0.5 .. 0.5
            const double v = (y + 0.5) / n;        // 0 .. 1
            // The half-width stays 0.42 over the top 55% of the height, then narrows along a
            // square root to 0 at the bottom; rows outside 0.06..0.97 stay transparent.
            const double nua_rong = v < 0.55 ? 0.42 : 0.42 * std::sqrt(std::max(0.0, (1.0 - v) / 0.45));
            const bool trong = v > 0.06 && v < 0.97 && std::fabs(u) < nua_rong;
            if (!trong) continue;
            const std::size_t i = (std::size_t{y} * kich_thuoc + x) * 4;
            anh.mau[i + 0] = 0x17;  // blue
            anh.mau[i + 1] = 0xBE;  // green
            anh.mau[i + 2] = 0x1A;  // red
            anh.mau[i + 3] = 0xFF;
            anh.mat_na[i] = 0;
        }
    }
    return anh;
}

std::optional<BieuTuong> nap_bieu_tuong_mac_dinh(int kich_thuoc_he_thong) {
    // A zero or negative system size falls back to 32 pixels.
    const auto kich_thuoc = static_cast<std::uint32_t>(kich_thuoc_he_thong < 1 ? 32 : kich_thuoc_he_thong);
    return chuyen_anh_bieu_tuong(tai_nguyen_bieu_tuong(kich_thuoc));
}
