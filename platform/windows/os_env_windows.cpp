// The environment (UTF-16 in the system, UTF-8 for the shell), the known
// folders and the executable's folder on Windows.
#include "known_folders.hpp"
#include "platform/os.hpp"
#include "win_text.hpp"

#include <windows.h>

namespace os {

namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        auto wide_name = win::widen(name);
        if (!wide_name || wide_name->find(L'\0') != std::wstring::npos) return std::nullopt;
        std::wstring value(256, L'\0');
        for (;;) {
            ::SetLastError(ERROR_SUCCESS);
            const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
            if (n == 0) {
                if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
                return std::string();  // set and empty
            }
            if (n < value.size()) {
                value.resize(n);
                return win::narrow(value);
            }
            value.resize(n);
        }
    }
};

// A drive-letter or UNC absolute path in a variable, as UTF-8 text that the
// shell accepts (a lone surrogate in the system's text fails the check).
std::optional<fs::path> absolute_folder_in(const Environment& env, std::string_view variable) {
    auto value = env.get(variable);
    if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
    fs::path path = win::path_from_utf8(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

const Environment& process_environment() {
    static const ProcessEnvironment environment;
    return environment;
}

// %APPDATA% and %LOCALAPPDATA%: the variables themselves, which the data
// folder's migration is given (the host's own data folder is the known folder).
std::optional<fs::path> roaming_data_folder(const Environment& env) { return absolute_folder_in(env, "APPDATA"); }

std::optional<fs::path> local_data_folder(const Environment& env) { return absolute_folder_in(env, "LOCALAPPDATA"); }

// The known Downloads folder; the system keeps it per user, not in the environment.
std::optional<fs::path> downloads_folder(const Environment&) {
    auto folder = win::known_folder(win::KnownFolder::downloads);
    if (!folder) return std::nullopt;
    return *folder;
}

// Windows keeps no per-user runtime folder in the environment.
std::optional<fs::path> runtime_folder(const Environment&) { return std::nullopt; }

Result<fs::path> executable_folder() {
    auto path = win::executable_path();
    if (!path) return std::unexpected(path.error());
    return path->parent_path();
}

}  // namespace os
