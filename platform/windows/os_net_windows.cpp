// Loopback TCP client on Winsock.
#include "platform/os_net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <mutex>
#include <utility>

namespace os {

namespace {

// The stream keeps the socket in an int: sockets are kernel handles, whose
// values Windows keeps within 32 bits (so 32- and 64-bit programs can share them).
SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// WSAGetLastError holds only the calling thread's most recent socket failure, so this must run
// right after the failing call, before any other socket call.
Error socket_error() { return error_from(::WSAGetLastError()); }

// WSAStartup runs only once per process, and its result is kept. A failed start is therefore
// reported again on every later call, and the start is never retried.
Status start_winsock() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data{};
        result = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) return std::unexpected(error_from(result));
    return {};
}

// A 2500 ms timeout gives tv_sec 2 and tv_usec 500000. The seconds are clamped because timeval's
// fields are long, which is 32 bits on Windows.
timeval to_timeval(std::chrono::milliseconds timeout) {
    timeval tv{};
    const long long seconds = timeout.count() / 1000;
    tv.tv_sec = seconds > LONG_MAX ? LONG_MAX : static_cast<long>(seconds);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    return tv;
}

// Waits until the socket can be read (or written) without blocking, until the
// deadline. The wait is ours rather than SO_RCVTIMEO's, which wine does not honour.
Status wait_until(SOCKET s, bool for_write, std::chrono::steady_clock::time_point deadline) {
    // Rounding up turns 0.4 ms left into a 1 ms wait. Truncating it to 0 would report a timeout
    // before the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(error_of(ErrorKind::timed_out));
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    timeval tv = to_timeval(left);
    // Winsock ignores select's first argument. The set holds only this socket, so n is 0, 1 or
    // SOCKET_ERROR.
    const int n = for_write ? ::select(0, nullptr, &ready, nullptr, &tv) : ::select(0, &ready, nullptr, nullptr, &tv);
    if (n == SOCKET_ERROR) return std::unexpected(socket_error());
    if (n == 0) return std::unexpected(error_of(ErrorKind::timed_out));
    return {};
}

}  // namespace

TcpStream::~TcpStream() { close(); }

// Only the POLLOUT bit picks a write wait; any other events mean a read wait. Every wait uses the
// same deadline_ that was fixed at connect time.
Status TcpStream::wait_ready(short events) const {
    return wait_until(as_socket(fd_), (events & POLLOUT) != 0, deadline_);
}

// The moved-from stream is left holding -1, so its destructor's close() does nothing.
TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        // The socket this stream already holds is closed before the other's is taken, so it is not
        // leaked.
        close();
        fd_ = std::exchange(other.fd_, -1);
        deadline_ = other.deadline_;
    }
    return *this;
}

void TcpStream::close() {
    if (fd_ != -1) ::closesocket(as_socket(fd_));
    fd_ = -1;
}

Result<TcpStream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (auto started = start_winsock(); !started) return std::unexpected(started.error());
    // A zero or negative timeout becomes 1 ms, so the deadline is always later than now.
    if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
    // One deadline for the whole conversation: connect, every send and receive.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Not inherited by children: the engine must not hold the shell's connections.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(socket_error());
    // The socket is wrapped at once, so each early return below closes it through the stream's
    // destructor.
    TcpStream stream(static_cast<int>(static_cast<unsigned int>(s)), deadline);

    // Non-blocking only for the connect, so that the connect has its own bound.
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return std::unexpected(socket_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A non-blocking connect that is still in progress fails with WSAEWOULDBLOCK. Any other
        // error is a failure straight away.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(socket_error());
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        // Winsock reports a failed non-blocking connect in the exception set, not the write set,
        // so both sets are watched.
        FD_SET(s, &failed);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With no time left, a zero timeval makes select poll once instead of waiting.
        timeval tv = to_timeval(left.count() > 0 ? left : std::chrono::milliseconds(0));
        const int ready = ::select(0, nullptr, &writable, &failed, &tv);
        if (ready == SOCKET_ERROR) return std::unexpected(socket_error());
        if (ready == 0) return std::unexpected(error_of(ErrorKind::timed_out));
        int so_error = 0;
        int length = sizeof so_error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0)
            return std::unexpected(socket_error());
        if (so_error != 0) return std::unexpected(error_from(so_error));
        // If SO_ERROR is zero but the socket showed up only in the failed set, the connect is
        // reported as refused.
        if (!FD_ISSET(s, &writable)) return std::unexpected(error_from(WSAECONNREFUSED));
    }

    // Back to blocking: each send and receive first waits for readiness, bounded.
    u_long blocking = 0;
    if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return std::unexpected(socket_error());
    return stream;
}

// Sends until every byte is gone, waiting for writability before each send. send takes an int
// length, and it may accept only part of the data: from 10 bytes, a send of 4 leaves 6 for the
// next pass.
Status TcpStream::send_all(std::string_view bytes) {
    if (fd_ == -1) return std::unexpected(error_from(WSAENOTSOCK));
    while (!bytes.empty()) {
        const int chunk = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
        if (auto ready = wait_ready(POLLOUT); !ready) return ready;
        const int n = ::send(as_socket(fd_), bytes.data(), chunk, 0);
        if (n == SOCKET_ERROR) return std::unexpected(socket_error());
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads until the peer closes, when recv returns 0, and returns everything received. Because data
// never grows past max_bytes, the subtraction below cannot wrap. With max_bytes 20000, a first
// read of 16384 fits, but a second read of 16384 exceeds the 3616 left and fails as too_large.
Result<std::string> TcpStream::read_to_end(std::size_t max_bytes) {
    if (fd_ == -1) return std::unexpected(error_from(WSAENOTSOCK));
    std::string data;
    char buffer[16384];
    for (;;) {
        if (auto ready = wait_ready(POLLIN); !ready) return std::unexpected(ready.error());
        const int n = ::recv(as_socket(fd_), buffer, sizeof buffer, 0);
        if (n == SOCKET_ERROR) return std::unexpected(socket_error());
        if (n == 0) return data;
        if (static_cast<std::size_t>(n) > max_bytes - data.size()) return std::unexpected(error_of(ErrorKind::too_large));
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace os
