// Detached threads, with the hook tests put in their place; the same on every
// system, since std::thread is the system's own thread on both.
#include "platform/os.hpp"

#include <mutex>
#include <system_error>
#include <thread>

namespace os {

namespace {

std::mutex hook_mutex;
DetachedThreadHook thread_hook;

}  // namespace

Status start_detached_thread(std::function<void()> body) {
    DetachedThreadHook hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = thread_hook;
    }
    if (hook) return hook(std::move(body));
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        // The thread library's own number and message (errno-like on both systems).
        return std::unexpected(Error{e.code().value(), e.code().message()});
    }
    return {};
}

void set_detached_thread_hook(DetachedThreadHook hook) {
    std::lock_guard lock(hook_mutex);
    thread_hook = std::move(hook);
}

}  // namespace os
