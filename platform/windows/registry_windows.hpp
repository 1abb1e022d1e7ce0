// What the program writes into the user's registry (HKEY_CURRENT_USER): the
// Run value that starts it at log-on, and the deep-link scheme's class.
#pragma once

#include "platform/autostart.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host::windows_host {

// Software\Microsoft\Windows\CurrentVersion\Run under HKCU.
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Start at log-on as one value of the user's Run key: the quoted program path
// followed by its launch arguments (for the shell, "--tu-khoi-dong").
class RunKeyAutostart final : public host::Autostart {
public:
    RunKeyAutostart(std::wstring value_name, std::filesystem::path program, std::vector<std::string> args);
    Result<bool> is_enabled() override;
    Status enable() override;
    Status disable() override;

    // The value's data.
    std::wstring command() const { return command_; }

private:
    std::wstring value_name_;
    std::wstring command_;
};

// The scheme's class under HKCU\Software\Classes\<scheme>: "URL:<scheme>" as its
// default value, an empty "URL Protocol" value, and shell\open\command starting
// the program with the link as its one argument. Written again only when a value
// differs.
Status register_url_scheme(const std::string& scheme, const std::filesystem::path& program);
Status unregister_url_scheme(const std::string& scheme);

// A string value under HKCU; none when the key or the value is missing.
std::optional<std::wstring> read_user_string(const std::wstring& key, const std::wstring& value_name);

}  // namespace host::windows_host
