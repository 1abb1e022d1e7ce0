#include "platform/os.hpp"
#include "follow_links.hpp"

#include "os_open.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace os {

namespace {

using linux_os::Fd;

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::string Error::text() const { return message + " (os error " + std::to_string(code) + ")"; }

Error error_from(int code) {
    char buffer[256];
    // GNU strerror_r returns the message pointer.
    const char* message = ::strerror_r(code, buffer, sizeof buffer);
    return Error{code, message};
}

Error last_error() { return error_from(errno); }

namespace linux_os {

Result<OpenFile> open_regular_file(const fs::path& path) {
    OpenFile file;
    if (::stat(path.c_str(), &file.st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(file.st.st_mode)) return std::unexpected(error_from(EISDIR));
    if (!S_ISREG(file.st.st_mode)) return std::unexpected(error_from(EINVAL));

    file.fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.fd.valid()) return std::unexpected(last_error());
    if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(file.st.st_mode)) return std::unexpected(error_from(EISDIR));
    if (!S_ISREG(file.st.st_mode)) return std::unexpected(error_from(EINVAL));
    return file;
}

}  // namespace linux_os

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    auto f = linux_os::open_regular_file(path);
    if (!f) return std::unexpected(f.error());
    if (static_cast<std::uint64_t>(f->st.st_size) > max_bytes) return std::unexpected(error_from(EFBIG));

    std::string content;
    char buffer[65536];
    for (;;) {
        // One byte more than allowed tells a file that grew past the limit.
        const std::size_t room = max_bytes - content.size() + 1;
        const ssize_t n = ::read(f->fd.get(), buffer, std::min(sizeof buffer, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > max_bytes) return std::unexpected(error_from(EFBIG));
    }
    return content;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(error_from(EISDIR));
    // The folder once, by its descriptor: the temporary file and the rename
    // both happen in the folder that was opened, whatever its path names later.
    Fd folder(::open(path.has_parent_path() ? path.parent_path().c_str() : ".",
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(last_error());
    // Created afresh, or nothing: an existing name (a link to another file, a
    // FIFO that would hold open() for ever, a device) is never opened, only
    // passed over for the next. A fresh random name each time, so nobody can
    // plant one beforehand but by luck.
    fs::path temp;
    Fd f;
    for (int attempt = 0; attempt < 16 && !f.valid(); ++attempt) {
        temp = atomic_write_temp(name, next_atomic_write_number());
        f = Fd(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        0600));
        if (!f.valid() && errno != EEXIST) return std::unexpected(last_error());
    }
    if (!f.valid()) return std::unexpected(last_error());
    auto fail = [&](const Error& e) -> Status {
        ::unlinkat(folder.get(), temp.c_str(), 0);
        return std::unexpected(e);
    };
    if (auto written = write_all(f.get(), bytes); !written) return fail(written.error());
    if (::fsync(f.get()) != 0) return fail(last_error());
    f = Fd();
    if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) return fail(last_error());
    return {};
}

Result<fs::path> resolve_links(const fs::path& path) {
    const auto read_link = [](const fs::path& current) -> Result<std::optional<fs::path>> {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return std::nullopt;  // a link to a file yet to be made
            return std::unexpected(last_error());
        }
        if (!S_ISLNK(st.st_mode)) return std::nullopt;
        std::error_code ec;
        fs::path target = fs::read_symlink(current, ec);
        if (ec) return std::unexpected(error_from(ec.value()));
        return target;
    };
    return follow_links(path, read_link, error_from(ELOOP));
}

Status append_file(const fs::path& path, std::string_view bytes) {
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!f.valid()) return std::unexpected(last_error());
    // One write: lines from several threads never mix.
    const ssize_t n = ::write(f.get(), bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(n) != bytes.size()) {
        // Cut short (a full disk, the file-size limit): what went in is taken
        // out again, so the file ends where it did, never inside a line or a
        // character. The offset is just past this write's bytes; nothing is
        // cut when another writer has appended since.
        const off_t end = ::lseek(f.get(), 0, SEEK_CUR);
        struct stat st {};
        if (end >= n && ::fstat(f.get(), &st) == 0 && st.st_size == end) (void)::ftruncate(f.get(), end - n);
        return std::unexpected(error_from(EIO));
    }
    return {};
}

Result<std::uint64_t> file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

bool exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status create_directories(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec && !os::is_directory(path)) return std::unexpected(error_from(ec.value()));
    return {};
}

Status rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

Status remove_empty_directory(const fs::path& path) {
    if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

Status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

Result<bool> directory_has_entries(const fs::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(last_error());
    bool found = false;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        found = true;
        break;
    }
    // An entry that cannot be read still counts as an entry.
    if (!found && errno != 0) found = true;
    ::closedir(dir);
    return found;
}

namespace {

class LinuxFileReader final : public FileReader {
public:
    explicit LinuxFileReader(linux_os::OpenFile file) : file_(std::move(file)) {}
    std::uint64_t size() const override { return static_cast<std::uint64_t>(file_.st.st_size); }
    Status read_at(std::uint64_t offset, std::size_t count, std::string& bytes) override {
        bytes.resize(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::pread(file_.fd.get(), bytes.data() + got, count - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                const Error e = last_error();
                bytes.clear();
                return std::unexpected(e);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return {};
    }

private:
    linux_os::OpenFile file_;
};

}  // namespace

Result<std::unique_ptr<FileReader>> open_file_reader(const fs::path& path) {
    auto f = linux_os::open_regular_file(path);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<LinuxFileReader>(std::move(*f));
}

}  // namespace os
