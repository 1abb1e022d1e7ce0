#include "platform/os.hpp"

#include <cstdlib>
#include <cstring>
#include <sstream>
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
    auto content = read_file(*config / "user-dirs.dirs");
    if (!content) return std::nullopt;
    std::istringstream in(*content);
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

namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 0 when none starts
// there. `prefix` gets how many of its bytes could still begin one (the
// maximal subpart that one U+FFFD replaces), at least 1.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& prefix) {
    const auto c = static_cast<unsigned char>(s[i]);
    prefix = 1;
    if (c < 0x80) return 1;
    std::size_t length;
    // The range of the second byte narrows for E0, ED, F0 and F4 so that
    // overlong forms, surrogates and values past U+10FFFF never pass.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const auto d = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (d < low || d > high) : (d & 0xC0) != 0x80) return 0;
        prefix = k + 1;
    }
    return length;
}

// Whether the 8 bytes at `p` are all ASCII: most text is, and logs are long.
bool ascii8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto n = text.size();
    while (i < n) {
        if (i + 8 <= n && ascii8(text.data() + i)) {
            i += 8;
            continue;
        }
        std::size_t prefix;
        const std::size_t length = sequence_length(text, i, prefix);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t prefix;
        if (const std::size_t length = sequence_length(bytes, i, prefix)) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += prefix;
        }
    }
    return out;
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

Result<fs::path> executable_folder() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(error_from(ec.value()));
    return self.parent_path();
}

}  // namespace os
