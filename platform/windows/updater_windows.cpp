#include "updater_windows.hpp"

#include "https_get_windows.hpp"
#include "known_folders.hpp"
#include "win_text.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace host::windows_host {

namespace {

std::string failure(const std::string& what) { return what + ": " + os::last_error().text(); }

struct LocalMemory {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

struct OwnedHandle {
    HANDLE handle;
    explicit OwnedHandle(HANDLE value) : handle(value) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

// The current user's SID as text ("S-1-5-21-...").
Result<std::wstring> current_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(failure("the user's token"));
    OwnedHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::unexpected(failure("the user's token"));
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size))
        return std::unexpected(failure("the user's token"));
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return std::unexpected(failure("the user's SID"));
    std::unique_ptr<void, LocalMemory> owner(text);
    return std::wstring(text);
}

// A security descriptor whose DACL is protected (nothing inherited from the
// parent) and lets the current user alone in, with full control that files
// and folders below inherit.
Result<std::unique_ptr<void, LocalMemory>> private_descriptor() {
    auto sid = current_user_sid();
    if (!sid) return std::unexpected(sid.error());
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return std::unexpected(failure("the private folder's access list"));
    return std::unique_ptr<void, LocalMemory>(descriptor);
}

// Makes the folder when missing (with `descriptor` when given); an error when
// it is not a real folder.
Status make_folder(const fs::path& path, PSECURITY_DESCRIPTOR descriptor) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    if (!::CreateDirectoryW(path.c_str(), descriptor ? &attributes : nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
        return std::unexpected(failure(os::path_text(path)));
    const DWORD kind = ::GetFileAttributesW(path.c_str());
    if (kind == INVALID_FILE_ATTRIBUTES) return std::unexpected(failure(os::path_text(path)));
    if (!(kind & FILE_ATTRIBUTE_DIRECTORY) || (kind & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::unexpected(os::path_text(path) + ": not a folder of its own (a file, a link or a junction)");
    return {};
}

bool names_a_folder(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos) return false;
    }
    return true;
}

Status write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0)
            return std::unexpected(failure("installer.exe"));
        bytes.remove_prefix(written);
    }
    return {};
}

// What write_installer's names end with before the rename.
constexpr std::string_view kPartialSuffix = ".tmp";

// Removes the partial installers that installs ended before their rename left
// (each up to the package cap): plain files of the writer's names only, no
// folder, link or junction.
void remove_partial_installers(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!update::is_partial_installer_name(os::win::narrow(it->path().filename().wstring()), kPartialSuffix))
            continue;
        const DWORD kind = ::GetFileAttributesW(it->path().c_str());
        if (kind == INVALID_FILE_ATTRIBUTES || (kind & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        (void)::DeleteFileW(it->path().c_str());
    }
}

Status write_installer(const fs::path& folder, std::string_view bytes) {
    const fs::path temp = folder / os::win::path_from_utf8(update::new_partial_installer_name(kPartialSuffix));
    Status written;
    {
        OwnedHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                       nullptr));
        if (file.handle == INVALID_HANDLE_VALUE) return std::unexpected(failure("installer.exe"));
        written = write_all(file.handle, bytes);
        if (written && !::FlushFileBuffers(file.handle)) written = std::unexpected(failure("installer.exe"));
        if (written && !::CloseHandle(std::exchange(file.handle, nullptr)))
            written = std::unexpected(failure("installer.exe"));
    }
    // The rename replaces whatever is named installer.exe, a link included,
    // without following it.
    if (written && !::MoveFileExW(temp.c_str(), (folder / L"installer.exe").c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        written = std::unexpected(failure("installer.exe"));
    if (!written) ::DeleteFileW(temp.c_str());
    return written;
}

}  // namespace

Result<fs::path> private_update_folder(const fs::path& base, const std::string& identifier) {
    if (!names_a_folder(identifier))
        return std::unexpected(std::string("the application identifier cannot name a folder"));
    auto descriptor = private_descriptor();
    if (!descriptor) return std::unexpected(descriptor.error());
    if (auto made = os::create_directories(base); !made) return std::unexpected(made.error().text());
    const fs::path app = base / os::win::path_from_utf8(identifier);
    if (auto made = make_folder(app, nullptr); !made) return std::unexpected(made.error());
    const fs::path update = app / L"update";
    if (auto made = make_folder(update, descriptor->get()); !made) return std::unexpected(made.error());
    // A folder that was there already gets the same access list.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted) || !present)
        return std::unexpected(failure("the private folder's access list"));
    std::wstring path = update.wstring();
    const DWORD applied = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                  nullptr, nullptr, dacl, nullptr);
    if (applied != ERROR_SUCCESS) return std::unexpected(os::path_text(update) + ": " + os::error_from(static_cast<int>(applied)).text());
    return update;
}

Status start_installer(const fs::path& folder, std::string_view bytes, const fs::path& executable) {
    if (executable.empty()) return std::unexpected(std::string("the running executable's path is unknown"));
    remove_partial_installers(folder);
    if (auto written = write_installer(folder, bytes); !written) return written;
    const fs::path program = folder / L"installer.exe";
    const std::wstring line =
        os::win::command_line(program.wstring(), {L"--quiet", L"--relaunch=" + executable.wstring()});
    PROCESS_INFORMATION started{};
    // Nothing of this process is handed on (its single-instance guard above
    // all), and the installer shows no console window.
    auto start = [&](DWORD flags) {
        std::vector<wchar_t> command(line.begin(), line.end());  // the call may write into it
        command.push_back(L'\0');
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        return ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                folder.c_str(), &startup, &started) != FALSE;
    };
    // A job this process is in (a launcher's, a terminal's, one that ends with
    // the program) would end the installer too: it leaves the job where the
    // job allows that. A job that does not, or a job above it, refuses the
    // start (access denied), and the installer then starts inside the job.
    BOOL in_job = FALSE;
    const bool leave_job = ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job;
    bool ok = start(CREATE_NO_WINDOW | (leave_job ? CREATE_BREAKAWAY_FROM_JOB : 0));
    if (!ok && leave_job && ::GetLastError() == ERROR_ACCESS_DENIED) ok = start(CREATE_NO_WINDOW);
    if (!ok) return std::unexpected(failure("the installer cannot start"));
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return {};
}

std::shared_ptr<host::UpdaterFacility> make_windows_updater(Json settings, UpdaterContext context) {
    update::UpdaterSystem system;
    system.https_get = &https_get;
    system.start_installer = [](std::string_view package, const std::string& identifier) -> Status {
        auto local = os::win::known_folder(os::win::KnownFolder::local_app_data);
        if (!local) return std::unexpected(local.error().text());
        auto folder = private_update_folder(*local, identifier);
        if (!folder) return std::unexpected(folder.error());
        auto executable = os::win::executable_path();
        if (!executable) return std::unexpected(executable.error().text());
        return start_installer(*folder, package, *executable);
    };
    return update::make_updater(std::move(settings), std::move(context), std::move(system));
}

}  // namespace host::windows_host
