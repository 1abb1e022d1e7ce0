/*
 * Reads and changes this process's environment on Windows and POSIX; an empty value and a missing
 * variable are kept apart. ScopedEnv saves each variable's state before its first change and puts
 * it back in reverse order on restore() or destruction.
 */
#include "test_host/scoped_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace testhost {

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& text) {
    // Returns early because a zero-length conversion makes the API report failure.
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    // MB_ERR_INVALID_CHARS makes invalid UTF-8 throw instead of being replaced silently.
    if (n <= 0) throw std::invalid_argument("not UTF-8: " + text);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
    const std::wstring key = wide(name);
    ::SetLastError(ERROR_SUCCESS);
    // A zero result is ambiguous: either the variable is missing or its value is empty. Clearing
    // the last error first lets GetLastError tell the two apart.
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The size-query call counts the terminating null, for example 3 for "ab". The second call
    // returns 2, and the resize drops the extra null.
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(key.c_str(), value.data(), n);
    value.resize(got);
    return narrow(value);
}

// The system's block is what the OS layer reads and children inherit; the C
// run-time keeps a copy of its own for getenv, so both are changed.
void set_process_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring key = wide(name);
    // The run-time's copy first: it passes an empty value on to the system as a
    // removal, which the system call after it then corrects.
    if (value) {
        const std::wstring text = wide(*value);
        ::_wputenv_s(key.c_str(), text.c_str());
        // Only a failed set throws. A failed removal is ignored.
        if (!::SetEnvironmentVariableW(key.c_str(), text.c_str())) throw std::runtime_error("cannot set " + name);
    } else {
        ::_wputenv_s(key.c_str(), L"");
        ::SetEnvironmentVariableW(key.c_str(), nullptr);
    }
}
#else
std::optional<std::string> process_env(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

void set_process_env(const std::string& name, const std::optional<std::string>& value) {
    // Passing 1 to setenv overwrites an existing value.
    const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    if (rc != 0) throw std::runtime_error("cannot change " + name);
}
#endif

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the state before the first change is saved. Setting A to "1" and then "2" still
    // restores A's value from before "1".
    const bool seen = std::ranges::any_of(earlier_, [&](const auto& entry) { return entry.first == name; });
    if (!seen) earlier_.emplace_back(name, process_env(name));
    set_process_env(name, value);
}

void ScopedEnv::restore() {
    // Clearing afterwards makes a second restore, such as the destructor's after an explicit call,
    // do nothing.
    for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) set_process_env(it->first, it->second);
    earlier_.clear();
}

// Sets both systems' names through the scope, so all four come back when it ends.
void set_data_folders(ScopedEnv& scope, const std::optional<std::string>& roaming,
                      const std::optional<std::string>& local) {
    scope.set("XDG_DATA_HOME", roaming);
    scope.set("APPDATA", roaming);
    scope.set("XDG_STATE_HOME", local);
    scope.set("LOCALAPPDATA", local);
}

}  // namespace testhost
