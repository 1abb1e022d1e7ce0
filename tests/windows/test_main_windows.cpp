// The entry of every Windows test program: the per-user folders in the
// environment (APPDATA, LOCALAPPDATA, USERPROFILE, TEMP) point into a fresh
// temporary folder first, so no test reads or writes the prefix user's files.
#include "platform/os.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::wstring name = L"vo-home-";
    unsigned char bytes[8];
    os::random_bytes(bytes, sizeof bytes);
    for (unsigned char b : bytes) name += L"0123456789abcdef"[b & 15];
    const fs::path home = fs::temp_directory_path() / name;
    std::error_code ec;
    if (!fs::create_directories(home, ec)) return 2;
    for (const auto& [variable, sub] :
         {std::pair{L"APPDATA", L"AppData\\Roaming"}, std::pair{L"LOCALAPPDATA", L"AppData\\Local"},
          std::pair{L"USERPROFILE", L""}, std::pair{L"TEMP", L"AppData\\Local\\Temp"},
          std::pair{L"TMP", L"AppData\\Local\\Temp"}}) {
        const fs::path folder = std::wstring_view(sub).empty() ? home : home / sub;
        fs::create_directories(folder, ec);
        ::SetEnvironmentVariableW(variable, folder.c_str());
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    fs::remove_all(home, ec);
    return result;
}
