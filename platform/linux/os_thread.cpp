#include "platform/os.hpp"

#include <sodium.h>

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace os {

namespace {

std::mutex hook_mutex;
DetachedThreadHook thread_hook;

void* trampoline(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(error_from(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(error_from(rc));
    owned.release();  // the thread owns it now
    pthread_join(thread, nullptr);
    return {};
}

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
        return std::unexpected(error_from(e.code().value()));
    }
    return {};
}

void set_detached_thread_hook(DetachedThreadHook hook) {
    std::lock_guard lock(hook_mutex);
    thread_hook = std::move(hook);
}

void random_bytes(void* out, std::size_t size) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out, size);
}

}  // namespace os
