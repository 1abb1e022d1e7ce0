// What the fuzz targets share: a check that ends the run with its reason, so
// libFuzzer keeps the input that broke it, and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

[[noreturn]] inline void fuzz_hong(const char* dieu_kien, const char* tep, int dong) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", tep, dong, dieu_kien);
    std::abort();
}

#define KIEM(dieu_kien) ((dieu_kien) ? static_cast<void>(0) : fuzz_hong(#dieu_kien, __FILE__, __LINE__))

inline std::string_view van_ban(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each line feed: several texts from one input.
inline std::vector<std::string_view> cac_dong(std::string_view s) {
    std::vector<std::string_view> ra;
    for (;;) {
        const auto n = s.find('\n');
        ra.push_back(s.substr(0, n));
        if (n == std::string_view::npos) return ra;
        s.remove_prefix(n + 1);
    }
}
