/*
 * Opens a non-blocking TCP connection to the loopback address and drives it with poll-based waits
 * against one deadline fixed when connecting. connect_loopback computes that deadline, wraps the
 * descriptor in a TcpStream, and finishes a pending connect by waiting for writability and then
 * reading SO_ERROR. send_all and read_to_end call wait_ready before each send or recv, so all
 * their waits share the same deadline and end with ETIMEDOUT once it has passed. Moving a stream
 * hands over the descriptor and leaves the source at -1, so only one object closes it.
 */
#include "platform/os_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <utility>

namespace os {

namespace {

using Steady = std::chrono::steady_clock;

Error timed_out() { return error_from(ETIMEDOUT); }

// Waits for `events` on `fd` until `deadline`; ETIMEDOUT once it has passed.
Status poll_until(int fd, short events, Steady::time_point deadline) {
    for (;;) {
        // Rounding up keeps a remaining 0.4 ms as 1 ms, so poll still waits instead of the
        // deadline being reported as passed early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) return std::unexpected(timed_out());
        pollfd p{fd, events, 0};
        // poll takes an int; a longer wait is cut to INT_MAX and the loop polls again after it
        // runs out.
        const int ready = ::poll(&p, 1, left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // A return of 0 means poll's wait ran out; the loop recomputes what is left and reports
        // ETIMEDOUT once nothing is.
        if (ready > 0) return {};
    }
}

}  // namespace

TcpStream::~TcpStream() { close(); }

// The source keeps its deadline but its descriptor becomes -1, so later calls on it get EBADF.
TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        deadline_ = other.deadline_;
    }
    return *this;
}

void TcpStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status TcpStream::wait_ready(short events) const { return poll_until(fd_, events, deadline_); }

Result<TcpStream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    // A zero or negative timeout becomes 1 ms, so the first poll still has a deadline ahead of it.
    if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
    const auto deadline = Steady::now() + timeout;
    // The socket stays non-blocking: every wait is a poll against the one
    // deadline of the conversation, so a peer that sends a byte at a time
    // cannot stretch it (a per-receive time-out would restart with each byte).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    TcpStream stream(fd, deadline);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS is the usual outcome on a non-blocking socket; the real result is known only
        // after writability, through SO_ERROR.
        if (errno != EINPROGRESS) return std::unexpected(last_error());
        if (auto ready = stream.wait_ready(POLLOUT); !ready) return std::unexpected(ready.error());
        int so_error = 0;
        socklen_t length = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return std::unexpected(last_error());
        if (so_error != 0) return std::unexpected(error_from(so_error));
    }
    return stream;
}

Status TcpStream::send_all(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(error_from(EBADF));
    while (!bytes.empty()) {
        if (auto ready = wait_ready(POLLOUT); !ready) return ready;
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            // A send that would block goes back to wait_ready, which fails once the deadline has
            // passed.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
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
        if (auto ready = wait_ready(POLLIN); !ready) return std::unexpected(ready.error());
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(last_error());
        }
        // A zero-byte recv means the peer closed its side: what was gathered so far is the whole
        // reply.
        if (n == 0) return data;
        // Comparing with the room left cannot overflow, as data.size() never exceeds max_bytes;
        // with max_bytes 10, 8 held and 3 received, 3 > 2 gives EMSGSIZE.
        if (static_cast<std::size_t>(n) > max_bytes - data.size()) return std::unexpected(error_from(EMSGSIZE));
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace os
