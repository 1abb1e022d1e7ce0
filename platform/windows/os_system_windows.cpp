// This process and the build's own system words.
#include "platform/os.hpp"
#include "win_text.hpp"

#include <windows.h>

namespace os {

// A lone surrogate in a file name becomes U+FFFD: the text goes into logs,
// JSON answers and the engine's environment, which need UTF-8.
std::string path_text(const fs::path& path) { return win::narrow(path.native(), true); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::string_view system_word() { return "windows"; }

std::string_view cpu_word() {
#if defined(_M_X64) || defined(__x86_64__)
    return "x86_64";
#elif defined(_M_ARM64) || defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

std::string_view package_platform_word() {
#if defined(_M_X64) || defined(__x86_64__)
    return "windows_x64";
#elif defined(_M_ARM64) || defined(__aarch64__)
    return "windows_arm64";
#else
    return "windows_unknown";
#endif
}

std::string program_file_name(std::string_view stem) { return std::string(stem) + ".exe"; }

}  // namespace os
