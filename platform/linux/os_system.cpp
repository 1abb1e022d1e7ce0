// This process and the build's own system words.
#include "platform/os.hpp"

#include <unistd.h>

namespace os {

// The path's native bytes pass through to_valid_utf8 before they are used as text.
std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string_view system_word() { return "linux"; }

// Chosen at compile time from the target architecture macros; any other architecture yields
// "unknown".
std::string_view cpu_word() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

std::string_view package_platform_word() {
#if defined(__x86_64__)
    return "linux_x64";
#elif defined(__aarch64__)
    return "linux_arm64";
#else
    return "linux_unknown";
#endif
}

// The stem gets no suffix here: "app" stays "app".
std::string program_file_name(std::string_view stem) { return std::string(stem); }

}  // namespace os
