// A stand-in for `powershell` in the identity tests, built as powershell.exe
// beside the test program (the first folder the system's program search looks
// in). It answers the hardware query's three lines; the first line tells what
// the query gave it: its exact arguments, an empty standard input, no console
// window. Before answering it fills its standard error past a pipe's buffer,
// so a caller that does not drain both pipes while waiting hangs.
#include "platform/os_identity.hpp"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void write(DWORD which, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    const auto& expected = os::windows_hardware_command().args;
    bool args_ok = argv && argc == static_cast<int>(expected.size()) + 1;
    for (int i = 1; args_ok && i < argc; ++i) args_ok = utf8(argv[i]) == expected[static_cast<std::size_t>(i - 1)];
    char byte;
    DWORD n = 1;
    const bool input_empty = !::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr) || n == 0;
    const bool console = ::GetConsoleWindow() != nullptr;
    write(STD_ERROR_HANDLE, std::string(256 * 1024, 'e'));
    write(STD_OUTPUT_HANDLE, std::string(args_ok ? "ARGS" : "BAD-ARGS") + (input_empty ? "-EOF" : "-INPUT") +
                                 (console ? "-CONSOLE" : "-NOCONSOLE") +
                                 "\r\n4C4C4544-0042-3510-8050-B4C04F564433\r\nAA:BB:CC:DD:EE:FF\r\n");
    return 0;
}
