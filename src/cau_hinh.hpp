// The configuration file "cau-hinh.json" in the data folder: read afresh at every
// use, written whole, the token protected at rest.
#pragma once

#include "platform/host.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ViTriCuaSo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t rong = 0;
    std::uint32_t cao = 0;
    bool phong_to = false;
    bool operator==(const ViTriCuaSo&) const = default;
};

struct CauHinh {
    std::string nut;
    std::string token;
    std::string trung_tam;
    std::vector<std::string> ten_mien_du_phong;
    bool khay = false;
    bool giu_thuc = true;
    bool thong_bao = true;
    std::optional<ViTriCuaSo> cua_so;
    // The stored sealed value, as it stands, when this run could not read its
    // key: `token` is then empty (nobody is signed in for this run), and a
    // write that leaves `token` empty writes this value back unchanged, so the
    // token opens again once the key is back. Empty otherwise.
    std::string token_kin_giu;
    bool operator==(const CauHinh&) const = default;
};

// The most bytes of "cau-hinh.json" the reader takes; a larger file (or
// anything but a regular file) is unreadable: every reader gets the default
// record and no writer replaces it.
inline constexpr std::size_t kGioiHanCauHinh = std::size_t{4} << 20;

// The path of "cau-hinh.json" in the data folder.
std::filesystem::path duong_cau_hinh(const host::App& app);

// Reads the record; the default record on any failure.
CauHinh doc_cau_hinh(const host::App& app);

// Writes the whole record in the indented form with the token protected (an
// empty token with a kept sealed value writes that value). An error text
// ("message (os error N)") on failure.
std::optional<std::string> ghi_cau_hinh(const host::App& app, const CauHinh& cau_hinh);

// Removes the temporary files a writer left when its process ended before the
// rename (the writer's own names beside the file only). Only while no other
// writer can run: at start, once the single-instance guard is held.
void don_tep_tam_cau_hinh(const host::App& app);

// The compact JSON text of the record, token in the clear.
std::string xuat_json_cau_hinh(const CauHinh& cau_hinh);

// The file's text parsed by the reader's rules, `token` as stored (not yet
// opened). None when the text is not a valid record in either form.
std::optional<CauHinh> phan_tich_cau_hinh(std::string_view noi_dung);

// The indented form of the record, `token` written as given. An error text
// when one of its texts is not valid UTF-8: such a file would read back as
// the default record.
std::expected<std::string, std::string> dinh_dang_cau_hinh(const CauHinh& cau_hinh);

