/*
 * Finds the user's known folders through the Shell known-folder API and the running executable's
 * own path, each answered as a path or an error. The Shell's string is copied into the path and
 * then freed, and the executable's path buffer grows until the whole name fits.
 */
#include "known_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace os::win {

Result<fs::path> known_folder(KnownFolder which) {
    // Any enum value other than the two tested below falls to the roaming folder.
    const KNOWNFOLDERID* id = &FOLDERID_RoamingAppData;
    if (which == KnownFolder::local_app_data) id = &FOLDERID_LocalAppData;
    if (which == KnownFolder::downloads) id = &FOLDERID_Downloads;
    wchar_t* path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(hr)) {
        if (path) ::CoTaskMemFree(path);
        return std::unexpected(error_from(static_cast<int>(HRESULT_CODE(hr))));
    }
    fs::path result(path);
    ::CoTaskMemFree(path);
    return result;
}

Result<fs::path> executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::unexpected(last_error());
        if (n < path.size()) {
            path.resize(n);
            return fs::path(path);
        }
        // A buffer filled to its last character means the name was cut short: the size doubles
        // (260, 520, 1040...) until it reaches 32768, and then gives up.
        if (path.size() >= 32768) return std::unexpected(error_from(ERROR_INSUFFICIENT_BUFFER));
        path.resize(path.size() * 2);
    }
}

}  // namespace os::win
