#include "known_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace os::win {

Result<fs::path> known_folder(KnownFolder which) {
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

}  // namespace os::win
