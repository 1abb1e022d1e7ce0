// A raw TCP server on 127.0.0.1 for tests, on either system: it reads each
// request up to its blank line, records its bytes and answers with what the
// test's handler gives for it (bytes then close, bytes then silence until the
// server ends, a close without a word, or bytes dripped one at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

struct LoopbackReply {
    enum class Kind { answer, silent, close, drip };
    Kind kind = Kind::close;
    std::string bytes;                    // answer, silent, drip: what is written
    std::chrono::milliseconds gap{0};     // drip: the pause before each byte
    std::function<void()> before;         // runs before anything is written
};

class LoopbackServer {
public:
    // The handler is called on the server's thread with the request's bytes.
    using Handler = std::function<LoopbackReply(const std::string& request)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The bytes of every request, in the order they came.
    std::vector<std::string> requests() const;

private:
    void serve();

    Handler handler_;
    std::uintptr_t listener_ = 0;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::uintptr_t> held_;  // silent connections, closed at the end
};

// "<METHOD> <path>" of a request's first line ("" when it has none).
std::string request_head(const std::string& request);

}  // namespace testhost
