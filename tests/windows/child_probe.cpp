// A child program for the process tests: reports what it was given.
//   child_probe env            its environment block, one entry a line
//   child_probe console        whether it has a console window
//   child_probe handle N       the file behind handle value N, or "none"
//   child_probe out TEXT       TEXT on standard output, "err:TEXT" on standard error
//   child_probe exit N         ends with exit code N
//   child_probe sleep          waits until it is ended
//   child_probe args ...       each argument as it reads it back, one a line
//   child_probe --quiet ...    a stand-in installer: its arguments, one a line,
//                              then whether it has a console window, into
//                              installer-args.txt beside itself; whether it
//                              runs in a job ("in-job", "no-job") into
//                              installer-job.txt, written first
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text, int length = -1) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    if (length < 0 && !out.empty()) out.pop_back();  // the terminating NUL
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
    if (!argv || argc < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"env") {
        std::string text;
        wchar_t* block = ::GetEnvironmentStringsW();
        for (const wchar_t* e = block; *e; e += wcslen(e) + 1) text += utf8(e) + "\n";
        ::FreeEnvironmentStringsW(block);
        write(STD_OUTPUT_HANDLE, text);
    } else if (mode == L"console") {
        write(STD_OUTPUT_HANDLE, ::GetConsoleWindow() ? "console-window\n" : "no-console-window\n");
    } else if (mode == L"handle" && argc > 2) {
        const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
        wchar_t path[1024];
        const DWORD n = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path, 1024, 0);
        write(STD_OUTPUT_HANDLE, n > 0 && n < 1024 ? utf8(path, static_cast<int>(n)) + "\n" : "none\n");
    } else if (mode == L"out" && argc > 2) {
        write(STD_OUTPUT_HANDLE, utf8(argv[2]) + "\n");
        write(STD_ERROR_HANDLE, "err:" + utf8(argv[2]) + "\n");
    } else if (mode == L"exit" && argc > 2) {
        return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    } else if (mode == L"sleep") {
        ::Sleep(INFINITE);
    } else if (mode == L"--quiet") {
        std::string text;
        for (int i = 1; i < argc; ++i) text += "[" + utf8(argv[i]) + "]\n";
        text += ::GetConsoleWindow() ? "console-window\n" : "no-console-window\n";
        wchar_t self[1024];
        const DWORD n = ::GetModuleFileNameW(nullptr, self, 1024);
        if (n == 0 || n >= 1024) return 102;
        std::wstring folder(self, n);
        folder.resize(folder.rfind(L'\\') + 1);
        BOOL in_job = FALSE;
        if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job)) return 104;
        HANDLE job_record = ::CreateFileW((folder + L"installer-job.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_ALWAYS, 0, nullptr);
        if (job_record == INVALID_HANDLE_VALUE) return 103;
        DWORD job_written = 0;
        ::WriteFile(job_record, in_job ? "in-job\n" : "no-job\n", 7, &job_written, nullptr);
        ::CloseHandle(job_record);
        const std::wstring temp = folder + L"installer-args.tmp";
        HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 103;
        DWORD written = 0;
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        ::CloseHandle(file);
        // Whole when it appears: the test waits for the name.
        ::MoveFileExW(temp.c_str(), (folder + L"installer-args.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    } else if (mode == L"args") {
        std::string text;
        for (int i = 2; i < argc; ++i) text += "[" + utf8(argv[i]) + "]\n";
        write(STD_OUTPUT_HANDLE, text);
    } else {
        return 101;
    }
    return 0;
}
