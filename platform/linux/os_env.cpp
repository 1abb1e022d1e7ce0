#include "platform/os.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace os {

namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    }
};

// An XDG base folder: the variable when it holds an absolute, valid UTF-8 path,
// else $HOME joined with the fallback.
std::optional<fs::path> xdg_folder(const Environment& env, std::string_view variable, std::string_view fallback) {
    if (auto value = env.get(variable); value && !value->empty() && value->front() == '/') {
        if (!is_valid_utf8(*value)) return std::nullopt;
        return fs::path(*value);
    }
    auto home = env.get("HOME");
    if (!home || home->empty() || !is_valid_utf8(*home)) return std::nullopt;
    return fs::path(*home) / fallback;
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> user_dir(const Environment& env, std::string_view key) {
    auto home = env.get("HOME");
    auto config = xdg_folder(env, "XDG_CONFIG_HOME", ".config");
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    const std::string prefix = std::string(key) + "=\"";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.rfind("$HOME", 0) == 0) {
            if (!home) return std::nullopt;
            value = *home + value.substr(5);
        }
        if (value.empty() || value.front() != '/' || !is_valid_utf8(value)) return std::nullopt;
        // "$HOME/" alone means the user has no such folder.
        if (home && fs::path(value).lexically_normal() == fs::path(*home).lexically_normal()) return std::nullopt;
        return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

const Environment& process_environment() {
    static const ProcessEnvironment environment;
    return environment;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t min;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07u;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3Fu);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::optional<fs::path> roaming_data_folder(const Environment& env) {
    return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> local_data_folder(const Environment& env) {
    return xdg_folder(env, "XDG_STATE_HOME", ".local/state");
}

std::optional<fs::path> downloads_folder(const Environment& env) { return user_dir(env, "XDG_DOWNLOAD_DIR"); }

std::optional<fs::path> runtime_folder(const Environment& env) {
    auto value = env.get("XDG_RUNTIME_DIR");
    if (!value || value->empty() || value->front() != '/' || !is_valid_utf8(*value)) return std::nullopt;
    return fs::path(*value);
}

fs::path executable_folder() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return self.parent_path();
}

}  // namespace os
