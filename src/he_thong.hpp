// The build's own system and processor words, as the shell reports them.
#pragma once

#if defined(_WIN32)
inline constexpr const char* kHeDieuHanh = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kHeDieuHanh = "macos";
#else
inline constexpr const char* kHeDieuHanh = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kKienTruc = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kKienTruc = "aarch64";
#else
inline constexpr const char* kKienTruc = "unknown";
#endif
