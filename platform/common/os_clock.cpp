/*
 * Gives the process a clock that is real by default, backed by the standard steady and system
 * clocks. clock() returns whatever set_clock last installed instead. The atomic holds only a raw
 * pointer, so the caller keeps the replacement alive while it is installed.
 */
#include "platform/os.hpp"

#include <atomic>
#include <thread>

namespace os {

namespace {

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

RealClock real_clock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() {
    Clock* c = installed.load();
    return c ? *c : real_clock;
}

// Passing nullptr goes back to the real clock.
void set_clock(Clock* replacement) { installed.store(replacement); }

std::int64_t unix_seconds() {
    const auto since = clock().system_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Times before the epoch read as 0.
    return seconds < 0 ? 0 : seconds;
}

}  // namespace os
