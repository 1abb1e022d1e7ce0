// The identity queries on Windows: `reg` and `powershell` run by name, without
// a console window, standard input empty, both outputs captured and drained
// while the child runs, the wait bounded.
#include "identity_windows.hpp"
#include "win_text.hpp"

#include <windows.h>

#include <chrono>
#include <utility>

namespace os {

namespace win {

namespace {

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h) ::CloseHandle(h);
        h = nullptr;
    }
};

// A pipe whose write end the child inherits and whose read end stays here.
bool make_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
    read_end.h = r;
    write_end.h = w;
    return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Moves what the pipe holds now into `out` (up to `cap` bytes kept, the rest
// read and dropped, so the child never blocks on a full pipe). False once the
// pipe is closed at the other end and empty.
bool drain(HANDLE pipe, std::string& out, std::size_t cap) {
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        char buffer[4096];
        DWORD n = 0;
        const DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
        if (!::ReadFile(pipe, buffer, want, &n, nullptr)) return false;
        const std::size_t keep = out.size() < cap ? std::min<std::size_t>(n, cap - out.size()) : 0;
        out.append(buffer, keep);
    }
}

}  // namespace

std::optional<std::string> run_tool(const ToolCommand& command, std::chrono::milliseconds limit,
                                    std::size_t output_cap) {
    auto program = widen(command.program);
    if (!program) return std::nullopt;
    std::vector<std::wstring> args;
    for (const auto& arg : command.args) {
        if (arg.find('\0') != std::string::npos) return std::nullopt;
        auto wide = widen(arg);
        if (!wide) return std::nullopt;
        args.push_back(std::move(*wide));
    }
    const std::wstring line_text = command_line(*program, args);
    std::vector<wchar_t> line(line_text.begin(), line_text.end());
    line.push_back(L'\0');

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
    Handle out_read, out_write, err_read, err_write;
    if (!input.h || !make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return std::nullopt;

    HANDLE inherited[] = {input.h, out_write.h, err_write.h};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
    struct ListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListOwner() { ::DeleteProcThreadAttributeList(list); }
    } owner{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr))
        return std::nullopt;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.h;
    startup.StartupInfo.hStdOutput = out_write.h;
    startup.StartupInfo.hStdError = err_write.h;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // By name alone: the system's program search finds the tool.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                          &info))
        return std::nullopt;
    Handle process(info.hProcess);
    ::CloseHandle(info.hThread);
    // Only the child holds the write ends now: its end closes the pipes.
    out_write.reset();
    err_write.reset();
    input.reset();

    std::string output;
    std::string errors;  // drained, never looked at
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    for (;;) {
        (void)drain(out_read.h, output, output_cap);
        (void)drain(err_read.h, errors, output_cap);
        if (ended) break;
        if (::WaitForSingleObject(process.h, 10) == WAIT_OBJECT_0) {
            ended = true;  // one more turn reads what it wrote last
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Out of time: the child is ended and counts as not started.
            ::TerminateProcess(process.h, 1);
            ::WaitForSingleObject(process.h, 5000);
            return std::nullopt;
        }
    }
    return output;
}

}  // namespace win

namespace {

class WindowsIdentitySources final : public IdentitySources {
public:
    std::optional<std::string> machine_guid_output() override {
        return win::run_tool(windows_machine_guid_command(), win::kToolTimeLimit, win::kToolOutputCap);
    }
    std::optional<std::string> hardware_output() override {
        return win::run_tool(windows_hardware_command(), win::kToolTimeLimit, win::kToolOutputCap);
    }
    // The computer name is COMPUTERNAME's (or HOSTNAME's) here: a process
    // started without them has no name to give, whatever the system calls itself.
    std::optional<std::string> kernel_host_name() override { return std::nullopt; }
};

}  // namespace

IdentitySources& system_identity_sources() {
    static WindowsIdentitySources sources;
    return sources;
}

}  // namespace os
