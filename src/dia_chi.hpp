// Server addresses: the configured centre address, the domain rule and the
// list of addresses the start page tries. Addresses are texts compared exactly.
#pragma once

#include "src/cau_hinh.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The maker's web origin and domain, from the application context.
struct TenMienNha {
    std::string_view goc;       // "https://app.<domain>"
    std::string_view ten_mien;  // lower case
};

// The text without every '/' at its end.
std::string bo_gach_cuoi(std::string_view dia_chi);

// The address in use for a configured centre address: the maker's origin when
// the text is empty, else the text without its trailing '/'.
std::string chuan_hoa_trung_tam(std::string_view trung_tam, std::string_view goc);

// The domain rule: after the trailing '/' is removed, the maker's origin, or
// "https://" and a host of ASCII letters, digits, '-' and '.' ending in
// '.' + the maker's domain.
bool kiem_ten_mien(std::string_view dia_chi, const TenMienNha& nha);

// The addresses to try, in order, each once: the normalised centre address, the
// maker's origin, then the stored fallbacks, keeping those that pass the rule.
std::vector<std::string> lap_ds_ten_mien(const CauHinh& cau_hinh, const TenMienNha& nha);

// The fallback list to store for an announced list: the first five entries that
// pass the rule, without their trailing '/'; duplicates kept.
std::vector<std::string> chon_ten_mien_du_phong(const std::vector<std::string>& ds, const TenMienNha& nha);

// The record to write for an announced list, or none when the kept list equals
// the stored one and nothing needs writing.
std::optional<CauHinh> cau_hinh_sau_luu_ten_mien(const CauHinh& cau_hinh, const std::vector<std::string>& ds,
                                                 const TenMienNha& nha);
