// Files on Win32 with UTF-16 paths (std::filesystem::path is UTF-16 here).
#include "platform/os.hpp"
#include "follow_links.hpp"
#include "reparse_points.hpp"
#include "win_text.hpp"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace os {

namespace {

// Closes a handle on every path.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) ::CloseHandle(h);
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Status write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_error());
        if (written == 0) return std::unexpected(error_of(ErrorKind::io));
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    Handle f(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f.valid()) return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f.h, &info)) return std::unexpected(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(error_of(ErrorKind::is_a_directory));
    // Regular files only: a pipe or a device never makes the reader wait.
    if (::GetFileType(f.h) != FILE_TYPE_DISK) return std::unexpected(error_of(ErrorKind::invalid_argument));
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return std::unexpected(error_of(ErrorKind::too_large));
    std::string content;
    char buffer[65536];
    for (;;) {
        // One byte more than allowed tells a file that grew past the limit.
        const std::size_t room = max_bytes - content.size() + 1;
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, room));
        if (!::ReadFile(f.h, buffer, want, &n, nullptr)) return std::unexpected(last_error());
        if (n == 0) break;
        content.append(buffer, n);
        if (content.size() > max_bytes) return std::unexpected(error_of(ErrorKind::too_large));
    }
    return content;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    fs::path temp;
    {
        // CREATE_NEW never opens what is there already (a file, a link or a
        // junction of that name, maybe another account's): such a name is
        // passed over for a fresh random one.
        Handle f(INVALID_HANDLE_VALUE);
        for (int attempt = 0; attempt < 16 && !f.valid(); ++attempt) {
            temp = atomic_write_temp(path, next_atomic_write_number());
            f.h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            const DWORD error = ::GetLastError();
            if (!f.valid() && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
                return std::unexpected(last_error());
        }
        if (!f.valid()) return std::unexpected(last_error());
        Status done = write_all(f.h, bytes);
        if (done && !::FlushFileBuffers(f.h)) done = std::unexpected(last_error());
        if (!done) {
            ::CloseHandle(f.h);
            f.h = INVALID_HANDLE_VALUE;
            ::DeleteFileW(temp.c_str());
            return done;
        }
    }
    // Replaces the old file in one step: a reader sees the old or the new bytes.
    if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const Error e = last_error();
        ::DeleteFileW(temp.c_str());
        return std::unexpected(e);
    }
    return {};
}

Status append_file(const fs::path& path, std::string_view bytes) {
    if (bytes.size() > 0xFFFFFFFFu) return std::unexpected(error_of(ErrorKind::too_large));
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, as
    // one operation, whoever else appends.
    Handle f(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return std::unexpected(last_error());
    DWORD written = 0;
    if (!::WriteFile(f.h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        return std::unexpected(last_error());
    if (written != bytes.size()) return std::unexpected(error_of(ErrorKind::io));
    return {};
}

Result<std::uint64_t> file_size(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::unexpected(last_error());
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Status create_directories(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec && !os::is_directory(path)) {
        // libstdc++ reports Win32 numbers through the system category.
        if (ec.category() == std::system_category()) return std::unexpected(error_from(ec.value()));
        return std::unexpected(error_of(ec == std::errc::no_such_file_or_directory ? ErrorKind::not_found
                                                                                   : ErrorKind::other));
    }
    return {};
}

Status rename(const fs::path& from, const fs::path& to) {
    // A file replaces a file; a folder never replaces anything (the system
    // refuses the flag for folders, and wine would let a folder replace a file).
    const DWORD flags = os::is_directory(from) ? 0 : MOVEFILE_REPLACE_EXISTING;
    if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) return std::unexpected(last_error());
    return {};
}

Status remove_empty_directory(const fs::path& path) {
    if (!::RemoveDirectoryW(path.c_str())) return std::unexpected(last_error());
    return {};
}

Status remove_file(const fs::path& path) {
    if (!::DeleteFileW(path.c_str())) return std::unexpected(last_error());
    return {};
}

Result<bool> directory_has_entries(const fs::path& path) {
    const fs::path pattern = path / L"*";
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // An existing empty folder has no match at all (not even "." at a drive's root).
        if (code == ERROR_FILE_NOT_FOUND && os::is_directory(path)) return false;
        return std::unexpected(win::error_of_code(code));
    }
    bool found = false;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        found = true;
        break;
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return found;
}

namespace {

class WindowsFileReader final : public FileReader {
public:
    WindowsFileReader(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
    ~WindowsFileReader() override { ::CloseHandle(file_); }
    WindowsFileReader(const WindowsFileReader&) = delete;
    WindowsFileReader& operator=(const WindowsFileReader&) = delete;
    std::uint64_t size() const override { return size_; }
    Status read_at(std::uint64_t offset, std::size_t count, std::string& bytes) override {
        bytes.resize(count);
        std::size_t got = 0;
        while (got < count) {
            const std::size_t left = count - got;
            const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>((offset + got) & 0xFFFFFFFFu);
            at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
            DWORD n = 0;
            if (!::ReadFile(file_, bytes.data() + got, chunk, &n, &at)) {
                if (::GetLastError() == ERROR_HANDLE_EOF) break;
                const Error e = last_error();
                bytes.clear();
                return std::unexpected(e);
            }
            if (n == 0) break;
            got += n;
        }
        bytes.resize(got);
        return {};
    }

private:
    HANDLE file_;
    std::uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<FileReader>> open_file_reader(const fs::path& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return std::unexpected(last_error());
    Handle owner(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return std::unexpected(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(error_of(ErrorKind::is_a_directory));
    // A pipe or a device never makes the reader wait: regular files only.
    if (::GetFileType(file) != FILE_TYPE_DISK) return std::unexpected(error_of(ErrorKind::invalid_argument));
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    owner.h = INVALID_HANDLE_VALUE;
    return std::make_unique<WindowsFileReader>(file, size);
}

namespace {

// The target of a symbolic link or a junction, read from its reparse point
// through one handle (no name is looked at twice). Other reparse points
// (cloud placeholders, deduplicated files...) are files the system serves
// itself: no link.
Result<std::optional<fs::path>> read_link(const fs::path& path) {
    Handle f(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f.valid()) {
        const Error e = last_error();
        if (e.not_found()) return std::nullopt;  // a link to a file yet to be made ends here
        return std::unexpected(e);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(f.h, FileAttributeTagInfo, &tag, sizeof tag)) return std::unexpected(last_error());
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (tag.ReparseTag != IO_REPARSE_TAG_SYMLINK && tag.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT))
        return std::nullopt;
    std::string data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
    DWORD got = 0;
    if (!::DeviceIoControl(f.h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()),
                           &got, nullptr)) {
        if (::GetLastError() == ERROR_NOT_A_REPARSE_POINT) return std::nullopt;
        return std::unexpected(last_error());
    }
    data.resize(std::min<std::size_t>(got, data.size()));
    auto target = win::link_target(data);
    if (!target) return std::unexpected(error_from(ERROR_INVALID_REPARSE_DATA));
    return fs::path(std::move(*target));
}

}  // namespace

Result<fs::path> resolve_links(const fs::path& path) {
    return follow_links(path, read_link, error_from(ERROR_CANT_RESOLVE_FILENAME));
}

}  // namespace os
