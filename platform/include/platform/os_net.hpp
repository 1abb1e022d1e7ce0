// Loopback TCP client: one short conversation per connection, every step bounded
// by a time-out so that a silent peer costs at most that long per step.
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

    // Sends every byte; each send waits at most the stream's time-out.
    Status send_all(std::string_view bytes);

    // Receives until the peer closes the stream. Each receive waits at most the
    // stream's time-out; a wait that runs out is an error also after part of the
    // reply has come. More than `max_bytes` in all is an error (EMSGSIZE).
    Result<std::string> read_to_end(std::size_t max_bytes);

    void close();

private:
    friend Result<TcpStream> connect_loopback(std::uint16_t, std::chrono::milliseconds);
    TcpStream(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

    int fd_ = -1;
    std::chrono::milliseconds timeout_{0};
};

// Connects to 127.0.0.1:`port`, waiting at most `timeout` for the connection;
// the same time-out then bounds each send and each receive on the stream.
Result<TcpStream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace os
