// The one way the OS layer opens a file it reads: never blocking, close-on-exec,
// regular files only. Shared by the file reader, the tail reader and the hash.
#pragma once

#include "platform/os.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace os::linux_os {

// Owns a descriptor and closes it on every path.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// A file opened for reading, with the status of what was opened.
struct OpenFile {
    Fd fd;
    struct stat st {};
};

// Opens `path` (links followed) for reading when it is a regular file. Looks
// before opening, since opening some devices has effects of its own, opens
// without blocking (a FIFO without a writer would wait forever otherwise) and
// close-on-exec (no child inherits it), then looks again at what was opened,
// since the name may have been replaced in between. A folder is EISDIR, any
// other file that is not regular (FIFO, device, socket) EINVAL.
Result<OpenFile> open_regular_file(const fs::path& path);

}  // namespace os::linux_os
