// Loopback TCP client: one short conversation per connection, the whole of it
// bounded by one time-out, so that a peer that answers a byte at a time costs
// no more than a silent one.
#pragma once

#include "platform/os.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace os {

// A connected TCP stream to 127.0.0.1. Closed on destruction.
class TcpStream {
public:
    TcpStream() = default;
    ~TcpStream();
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Sends every byte before the stream's deadline (ETIMEDOUT after it).
    Status send_all(std::string_view bytes);

    // Receives until the peer closes the stream, before the stream's deadline;
    // running out of time is an error also after part of the reply has come.
    // More than `max_bytes` in all is an error (EMSGSIZE).
    Result<std::string> read_to_end(std::size_t max_bytes);

    void close();

private:
    friend Result<TcpStream> connect_loopback(std::uint16_t, std::chrono::milliseconds);
    TcpStream(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    // Waits until the descriptor is ready for `events` or the deadline passes.
    Status wait_ready(short events) const;

    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_{};
};

// Connects to 127.0.0.1:`port`. `timeout` bounds the whole conversation: the
// connection, then every send and receive on the stream together, measured on
// the system's steady clock from this call (the kernel waits in real time, so
// a test clock has no say here).
Result<TcpStream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace os
