/*
 * Finds the user's folders on Linux from environment variables. process_environment serves getenv
 * through the Environment interface as one static instance. The folder functions take any
 * Environment rather than reading the process directly. Data and state folders follow the XDG
 * base-directory fallbacks under $HOME, downloads comes from user-dirs.dirs in the config folder,
 * the runtime folder has no fallback, and the executable folder comes from /proc/self/exe. A
 * variable that is missing, empty or not valid UTF-8 gives nullopt instead of a path.
 */
#include "platform/os.hpp"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace os {

namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        // getenv needs a NUL-terminated name, hence the copy of the view; the value is copied at
        // once too.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    }
};

// An XDG base folder: the variable when it holds an absolute, valid UTF-8 path,
// else $HOME joined with the fallback.
std::optional<fs::path> xdg_folder(const Environment& env, std::string_view variable, std::string_view fallback) {
    // A relative value is passed over for the $HOME fallback, but an absolute value that is not
    // UTF-8 gives nullopt. Traced: XDG_DATA_HOME unset, HOME=/home/u gives /home/u/.local/share.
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
        // Only lines that start with the exact key and end in a quote count; the first such line
        // decides the result.
        if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
        // Traced: XDG_DOWNLOAD_DIR="$HOME/Downloads" yields "$HOME/Downloads", and substr(5) after
        // "$HOME" gives /home/u/Downloads.
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.rfind("$HOME", 0) == 0) {
            if (!home) return std::nullopt;
            value = *home + value.substr(5);
        }
        // A bad first match ends the search; later lines for the same key are not tried.
        if (value.empty() || value.front() != '/' || !is_valid_utf8(value)) return std::nullopt;
        // "$HOME/" alone means the user has no such folder.
        if (home && fs::path(value).lexically_normal() == fs::path(*home).lexically_normal()) return std::nullopt;
        return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

const Environment& process_environment() {
    static const ProcessEnvironment environment;
    return environment;
}

std::optional<fs::path> roaming_data_folder(const Environment& env) {
    return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> local_data_folder(const Environment& env) {
    return xdg_folder(env, "XDG_STATE_HOME", ".local/state");
}

std::optional<fs::path> downloads_folder(const Environment& env) { return user_dir(env, "XDG_DOWNLOAD_DIR"); }

std::optional<fs::path> runtime_folder(const Environment& env) {
    // Unlike the other folders, no $HOME fallback.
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
