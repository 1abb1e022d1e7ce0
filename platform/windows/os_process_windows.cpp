// Child processes on Windows: CreateProcessW without a console window, the
// environment block built here, and only the standard handles inherited, each
// named in an explicit handle list.
#include "platform/os_process.hpp"
#include "win_text.hpp"

#include <windows.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace os {

namespace {

// INVALID_HANDLE_VALUE is stored as nullptr, so a non-null h is the only test of validity. A
// moved-from Handle is empty and closes nothing.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (h) ::CloseHandle(h);
            h = std::exchange(other.h, nullptr);
        }
        return *this;
    }
    ~Handle() {
        if (h) ::CloseHandle(h);
    }
};

// Owns the process handle and closes it on destruction. status_ caches the outcome once it is
// known, so later calls answer from the cache; mutex_ serialises every call.
class WindowsProcess final : public Process {
public:
    WindowsProcess(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
    ~WindowsProcess() override { ::CloseHandle(process_); }

    long pid() const override { return static_cast<long>(pid_); }

    std::optional<int> try_wait() override {
        std::lock_guard lock(mutex_);
        if (status_) return status_;
        const DWORD r = ::WaitForSingleObject(process_, 0);
        if (r == WAIT_TIMEOUT) return std::nullopt;
        // If the wait fails instead of signalling, -1 is cached as the status.
        status_ = r == WAIT_OBJECT_0 ? exit_code() : -1;
        return status_;
    }

    // Ends the child with exit code 1. status_ is left unset, so a later wait or try_wait still
    // collects the code.
    Status terminate() override {
        std::lock_guard lock(mutex_);
        if (status_) return {};
        if (!::TerminateProcess(process_, 1)) {
            const Error e = last_error();
            // A child that has already ended cannot be ended again.
            if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return {};
            return std::unexpected(e);
        }
        return {};
    }

    // The mutex is held for the whole unbounded wait, so other calls on this object block until
    // the child ends. A failed wait returns its error once; later calls then get -1 as a value.
    Result<int> wait() override {
        std::lock_guard lock(mutex_);
        if (status_) return *status_;
        if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
            Error e = last_error();
            status_ = -1;
            return std::unexpected(e);
        }
        status_ = exit_code();
        return *status_;
    }

private:
    int exit_code() const {
        DWORD code = 0;
        // A failed query gives -1. Exit codes at or above 0x80000000 come out negative from the
        // cast.
        if (!::GetExitCodeProcess(process_, &code)) return -1;
        return static_cast<int>(code);
    }

    std::mutex mutex_;
    HANDLE process_;
    DWORD pid_;
    std::optional<int> status_;
};

Error invalid(std::string message) {
    Error e = error_of(ErrorKind::invalid_argument);
    e.message = std::move(message);
    return e;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The final TRUE makes the comparison ignore case, and the ordinal comparison uses no locale
// rules.
bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The parent's environment without the names given anew (names compare without
// case, as Windows does), then the new ones in the order given.
std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& extra) {
    std::wstring block;
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            // "=C:=C:\\folder": the hidden per-drive folders; their name starts after the first '='.
            const auto eq = text.find(L'=', 1);
            // An entry with no '=' after its first character is treated as a name in full.
            const auto name = eq == std::wstring_view::npos ? text : text.substr(0, eq);
            bool replaced = false;
            // If extra names "Path", the parent's "PATH=..." entry is dropped.
            for (const auto& [extra_name, value] : extra) replaced = replaced || same_name(name, extra_name);
            if (replaced) continue;
            block.append(text);
            block += L'\0';
        }
        ::FreeEnvironmentStringsW(strings);
    }
    // The new entries follow in the given order; two with the same name are both written.
    for (const auto& [name, value] : extra) {
        block += name;
        block += L'=';
        block += value;
        block += L'\0';
    }
    // Each entry already ends in a NUL, so this extra one marks the end of the block.
    block += L'\0';
    return block;
}

// An inheritable copy of one of this process's handles, for one child.
Handle inheritable_copy(HANDLE source) {
    // Gives an empty Handle when there is no such handle, as in a process with no console, or when
    // duplication fails. The copy is inheritable, and the source is left as it was.
    if (!source || source == INVALID_HANDLE_VALUE) return Handle();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

}  // namespace

// Checks every text, widens it, builds the environment block and command line, then starts the
// child. Only the standard handle copies are listed for inheritance, and no window is created.
Result<std::unique_ptr<Process>> spawn(const SpawnSpec& spec) {
    // A NUL would silently cut the value short at the system boundary: refuse it.
    if (has_nul(path_text(spec.program)) || spec.program.empty())
        return std::unexpected(invalid("the program path is empty or holds a NUL character"));
    std::vector<std::wstring> args;
    for (const auto& arg : spec.args) {
        if (has_nul(arg)) return std::unexpected(invalid("an argument holds a NUL character"));
        auto wide = win::widen(arg);
        if (!wide) return std::unexpected(wide.error());
        args.push_back(std::move(*wide));
    }
    std::vector<std::pair<std::wstring, std::wstring>> extra;
    for (const auto& [name, value] : spec.extra_env) {
        // A name containing '=' would split at the wrong place in the environment block.
        if (name.empty() || has_nul(name) || name.find('=') != std::string::npos)
            return std::unexpected(invalid("invalid environment variable name"));
        if (has_nul(value))
            return std::unexpected(invalid("the value of the environment variable " + name + " holds a NUL character"));
        auto wide_name = win::widen(name);
        auto wide_value = win::widen(value);
        if (!wide_name) return std::unexpected(wide_name.error());
        if (!wide_value) return std::unexpected(wide_value.error());
        extra.emplace_back(std::move(*wide_name), std::move(*wide_value));
    }
    std::wstring environment = environment_block(extra);

    // A bare name ("reg") is found by the system's program search; a path is run as it is.
    const std::wstring program = spec.program.native();
    // "reg" has neither a folder nor a drive, so it is bare; "bin\\reg.exe" has a folder and is
    // run as given.
    const bool bare_name = !spec.program.has_parent_path() && !spec.program.has_root_name();
    const std::wstring command_line_text = win::command_line(program, args);
    // CreateProcessW may write into its command line, so it gets a writable, NUL-terminated copy.
    std::vector<wchar_t> command_line(command_line_text.begin(), command_line_text.end());
    command_line.push_back(L'\0');

    // The standard handles, each an inheritable copy made for this child alone.
    Handle input = inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE));
    Handle output;
    Handle error;
    if (spec.output_file) {
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        // FILE_APPEND_DATA sends every write to the end of the file, and OPEN_ALWAYS creates the
        // file if it is missing. This handle closes when spawn returns, while the child keeps its
        // own copies.
        Handle file(::CreateFileW(spec.output_file->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.h) {
            output = inheritable_copy(file.h);
            error = inheritable_copy(file.h);
        }
        // The child's output is worth less than the child: the null device
        // when the file or either copy cannot be had.
        if (!output.h || !error.h) {
            // If the null device cannot be opened either, output and error stay empty and are not
            // inherited.
            Handle null_device(::CreateFileW(L"NUL", GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr));
            output = inheritable_copy(null_device.h);
            error = inheritable_copy(null_device.h);
        }
    } else {
        output = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
        error = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
    }
    std::vector<HANDLE> inherited;
    for (HANDLE h : {input.h, output.h, error.h})
        if (h) inherited.push_back(h);

    // The first call only reports the size the list needs, so its result is not checked.
    SIZE_T attribute_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<unsigned char> attribute_storage(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) return std::unexpected(last_error());
    struct ListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListOwner() { ::DeleteProcThreadAttributeList(list); }
    } list_owner{attributes};
    // The handle list limits inheritance to exactly these copies, not to every inheritable handle
    // this process holds.
    if (!inherited.empty() &&
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return std::unexpected(last_error());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.h;
    startup.StartupInfo.hStdOutput = output.h;
    startup.StartupInfo.hStdError = error.h;
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    // Inheritance is turned on only when the list has handles. The block is passed as wide text,
    // as CREATE_UNICODE_ENVIRONMENT requires.
    if (!::CreateProcessW(bare_name ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, flags, environment.data(), nullptr,
                          &startup.StartupInfo, &info))
        return std::unexpected(last_error());
    ::CloseHandle(info.hThread);
    // When spawn returns, the standard handle copies close here, and the child keeps its inherited
    // ones.
    return std::unique_ptr<Process>(std::make_unique<WindowsProcess>(info.hProcess, info.dwProcessId));
}

}  // namespace os
