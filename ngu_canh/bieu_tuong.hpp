// The default window icon: the program's icon resource turned into RGBA bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct BieuTuong {
    std::vector<std::uint8_t> rgba;
    std::uint32_t rong = 0;
    std::uint32_t cao = 0;
};

// An icon image as a resource carries it: top-down 32-bit pixels in the order
// blue, green, red, alpha, and a mask of the same layout (a first byte of 0
// means opaque). `mau` empty means a monochrome icon.
struct AnhBieuTuong {
    std::vector<std::uint8_t> mau;
    std::vector<std::uint8_t> mat_na;
    std::uint32_t rong = 0;
    std::uint32_t cao = 0;
};

// The conversion of a loaded icon: refuses a monochrome icon or a short colour
// bitmap; takes alpha from the mask when every alpha byte is 0; swaps to RGBA.
std::optional<BieuTuong> chuyen_anh_bieu_tuong(const AnhBieuTuong& anh);

// The program's own icon resource drawn at `kich_thuoc` pixels.
AnhBieuTuong tai_nguyen_bieu_tuong(std::uint32_t kich_thuoc);

// The whole rule: a system icon size below 1 becomes 32, the resource is
// loaded at that size and converted. None when any step fails.
std::optional<BieuTuong> nap_bieu_tuong_mac_dinh(int kich_thuoc_he_thong);
