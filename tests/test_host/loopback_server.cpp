/*
 * Runs a TCP server on the loopback address for tests, on a background thread that takes one
 * connection at a time. For each connection it reads until the blank line, records the bytes under
 * the mutex and writes back the reply that the test's handler builds. The constructor binds,
 * listens and starts the thread. The destructor raises stop_, joins the thread and only then
 * closes the held connections and the listener, so serve() is never using a socket that is being
 * closed.
 */
#include "test_host/loopback_server.hpp"

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testhost {
namespace {

#ifdef _WIN32
using Native = SOCKET;
// The Windows and POSIX branches give the same helper names, so the code after the #endif has no
// platform branches.
constexpr Native kNone = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void close_socket(Native s) { ::closesocket(s); }
// Waits at most ms milliseconds for input; 1500 becomes a timeval of 1 s and 500000 µs. Windows
// ignores select's first argument.
bool readable(Native s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval t{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, &set, nullptr, nullptr, &t) > 0;
}
Native open_listener() {
    WSADATA data;
    // Each listener starts its own Winsock session, and close_listener ends it. A failed socket
    // call ends the session at once, so the startup and cleanup calls always stay paired.
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return kNone;
    const Native s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == kNone) ::WSACleanup();
    return s;
}
void close_listener(Native s) {
    ::closesocket(s);
    ::WSACleanup();
}
Native accept_one(Native s) { return ::accept(s, nullptr, nullptr); }
#else
using Native = int;
constexpr Native kNone = -1;
// MSG_NOSIGNAL makes a write to a connection the client has closed return an error instead of
// raising SIGPIPE, so send_all can stop cleanly.
constexpr int kSendFlags = MSG_NOSIGNAL;
void close_socket(Native s) { ::close(s); }
bool readable(Native s, int ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}
// Close-on-exec keeps the listener and accepted sockets out of any process a test spawns.
Native open_listener() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void close_listener(Native s) { ::close(s); }
Native accept_one(Native s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
#endif

// The header stores sockets as std::uintptr_t; this turns one back into the platform's type.
Native native(std::uintptr_t s) { return static_cast<Native>(s); }

// Loops because send can write less than asked. Any error or zero-byte write gives false, and the
// rest is dropped.
bool send_all(Native s, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::send(s, data, static_cast<int>(size), kSendFlags);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Keeps everything before the second space, for example "GET /a HTTP/1.1\r\n..." becomes "GET /a".
// It gives an empty string when the request has fewer than two spaces.
std::string request_head(const std::string& request) {
    const auto first = request.find(' ');
    const auto second = first == std::string::npos ? first : request.find(' ', first + 1);
    return second == std::string::npos ? std::string() : request.substr(0, second);
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    const Native s = open_listener();
    if (s == kNone) throw std::runtime_error("loopback server: no socket");
    // The zeroed address leaves port 0, so the system picks a free port, which getsockname reads
    // back into port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 64) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close_listener(s);
        throw std::runtime_error("loopback server: listen failed");
    }
    listener_ = static_cast<std::uintptr_t>(s);
    port_ = ntohs(address.sin_port);
    // The thread starts last, after listener_ and port_ are set, because serve() reads listener_.
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (auto c : held_) close_socket(native(c));
    close_listener(native(listener_));
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::serve() {
    while (!stop_) {
        // The 20 ms poll means stop_ is checked at least that often, which bounds how long the
        // destructor waits to join.
        if (!readable(native(listener_), 20)) continue;
        const Native c = accept_one(native(listener_));
        if (c == kNone) continue;
        std::string request;
        char buffer[4096];
        // Reading stops at the blank line, at 1 MiB (1u << 20 bytes), after 2 s without data, or
        // when the peer closes or fails. Whatever has arrived by then counts as the request.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < (1u << 20)) {
            if (!readable(c, 2000)) break;
            const auto n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            // The request is recorded before the handler runs, so requests() already lists it
            // while the handler or its before callback runs.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        const LoopbackReply reply = handler_(request);
        if (reply.before) reply.before();
        if (reply.kind == LoopbackReply::Kind::drip) {
            for (char byte : reply.bytes) {
                std::this_thread::sleep_for(reply.gap);
                // Checking stop_ between bytes lets the destructor cut a long drip short.
                if (stop_ || !send_all(c, &byte, 1)) break;
            }
        } else if (reply.kind != LoopbackReply::Kind::close) {
            (void)send_all(c, reply.bytes.data(), reply.bytes.size());
        }
        // held_ is touched only on this thread and in the destructor after join, so it needs no
        // lock.
        if (reply.kind == LoopbackReply::Kind::silent) {
            held_.push_back(static_cast<std::uintptr_t>(c));
        } else {
            close_socket(c);
        }
    }
}

}  // namespace testhost
