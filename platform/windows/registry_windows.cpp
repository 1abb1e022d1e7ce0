/*
 * Reads and writes string values under HKEY_CURRENT_USER for starting at log-on and for a URL
 * scheme. Every write goes through set_string, which reads the value first and skips the write
 * when the data already matches. RunKeyAutostart builds its command line once, at construction.
 * enable writes that line under the Run key, is_enabled only checks that the value exists, and
 * disable deletes it. Scheme names are checked before they are joined into a key path.
 */
#include "registry_windows.hpp"
#include "win_text.hpp"

#include <windows.h>

namespace host::windows_host {

namespace {

std::string error_text(LSTATUS status) { return os::win::error_of_code(static_cast<unsigned long>(status)).text(); }

// A null value_name means the key's default value; it becomes "" for the read, which
// read_user_string turns back into null.
Status set_string(const std::wstring& key, const wchar_t* value_name, const std::wstring& data) {
    if (read_user_string(key, value_name ? value_name : L"") == data) return {};
    // The size counts the terminating NUL: "ab" gives 6 bytes.
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value_name, REG_SZ, data.c_str(), bytes);
    if (status != ERROR_SUCCESS) return std::unexpected(error_text(status));
    return {};
}

std::wstring classes_key(const std::wstring& scheme) { return L"Software\\Classes\\" + scheme; }

Result<std::wstring> checked_scheme(const std::string& scheme) {
    // RFC 3986 scheme characters only: nothing that could name another key.
    bool ok = !scheme.empty() && ((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'));
    for (const char c : scheme)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.');
    if (!ok) return std::unexpected("not a URL scheme: " + scheme);
    // A char-by-char copy is exact because only ASCII characters have passed the check.
    return std::wstring(scheme.begin(), scheme.end());
}

}  // namespace

std::optional<std::wstring> read_user_string(const std::wstring& key, const std::wstring& value_name) {
    DWORD bytes = 0;
    const wchar_t* name = value_name.empty() ? nullptr : value_name.c_str();
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    // The first call only reports the size; one extra character leaves room in case the stored
    // data has no terminator.
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data.data(), &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // The second call reports the bytes it actually wrote, and trailing NULs are then stripped.
    data.resize(bytes / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return data;
}

RunKeyAutostart::RunKeyAutostart(std::wstring value_name, std::filesystem::path program, std::vector<std::string> args)
    : value_name_(std::move(value_name)) {
    std::vector<std::wstring> wide;
    // An argument that fails to widen becomes an empty argument.
    for (const auto& arg : args) wide.push_back(os::win::widen(arg).value_or(L""));
    // Always quoted: a path with blanks ("C:\Program Files\...") must stay one word.
    command_ = L"\"" + program.native() + L"\"";
    // command_line quotes and joins the arguments behind a one-character placeholder program, and
    // that character is then cut off.
    const std::wstring rest = os::win::command_line(L"x", wide);
    command_ += rest.substr(1);
}

Result<bool> RunKeyAutostart::is_enabled() { return read_user_string(kRunKey, value_name_).has_value(); }

Status RunKeyAutostart::enable() { return set_string(kRunKey, value_name_.c_str(), command_); }

Status RunKeyAutostart::disable() {
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, value_name_.c_str());
    // A value that is already missing counts as disabled.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return std::unexpected(error_text(status));
    return {};
}

Status register_url_scheme(const std::string& scheme, const std::filesystem::path& program) {
    auto name = checked_scheme(scheme);
    if (!name) return std::unexpected(name.error());
    const std::wstring key = classes_key(*name);
    if (auto done = set_string(key, nullptr, L"URL:" + *name); !done) return done;
    if (auto done = set_string(key, L"URL Protocol", L""); !done) return done;
    // Scheme "myapp" gets the default value "URL:myapp" and the command "<program>" "%1".
    return set_string(key + L"\\shell\\open\\command", nullptr, L"\"" + program.native() + L"\" \"%1\"");
}

Status unregister_url_scheme(const std::string& scheme) {
    auto name = checked_scheme(scheme);
    if (!name) return std::unexpected(name.error());
    const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, classes_key(*name).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return std::unexpected(error_text(status));
    // The key itself is removed too; a failure there is ignored, and the call still succeeds.
    if (status == ERROR_SUCCESS) ::RegDeleteKeyW(HKEY_CURRENT_USER, classes_key(*name).c_str());
    return {};
}

}  // namespace host::windows_host
