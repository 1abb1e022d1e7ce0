#include "platform/os_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace os {

namespace {

timeval to_timeval(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return tv;
}

int poll_millis(std::chrono::milliseconds timeout) {
    if (timeout.count() > INT_MAX) return INT_MAX;
    return static_cast<int>(timeout.count());
}

Error timed_out() { return error_from(ETIMEDOUT); }

}  // namespace

TcpStream::~TcpStream() { close(); }

TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        timeout_ = other.timeout_;
    }
    return *this;
}

void TcpStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<TcpStream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
    // Non-blocking only for the connect, so that the connect has its own bound.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    TcpStream stream(fd, timeout);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(last_error());
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, poll_millis(timeout));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return std::unexpected(last_error());
        if (ready == 0) return std::unexpected(timed_out());
        int so_error = 0;
        socklen_t length = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return std::unexpected(last_error());
        if (so_error != 0) return std::unexpected(error_from(so_error));
    }

    // Back to blocking: a socket left non-blocking would make every receive
    // fail at once with EAGAIN. The kernel's own time-outs bound each step.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    const timeval tv = to_timeval(timeout);
    // A failure to set either is survivable: the peer closing still ends the read.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return stream;
}

Status TcpStream::send_all(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(error_from(EBADF));
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> TcpStream::read_to_end(std::size_t max_bytes) {
    if (fd_ < 0) return std::unexpected(error_from(EBADF));
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
            return std::unexpected(last_error());
        }
        if (n == 0) return data;
        if (static_cast<std::size_t>(n) > max_bytes - data.size()) return std::unexpected(error_from(EMSGSIZE));
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace os
