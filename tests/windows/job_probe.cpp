// Starts the update installer the way the updater does, from inside whatever
// job the test put this process in:
//   job_probe FOLDER INSTALLER
// writes the bytes of INSTALLER as FOLDER\installer.exe and starts it; ends
// with 0 when it started, 1 when it did not (the error on standard error).
#include "updater_windows.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    std::ifstream in(std::filesystem::path(argv[2]), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return 2;
    auto started = host::windows_host::start_installer(argv[1], bytes, L"C:\\Program Files\\Mirovanta\\mirovanta.exe");
    if (started) return 0;
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
}
