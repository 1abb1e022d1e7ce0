// Threads with a chosen stack size, and the system's random source (libsodium).
#include "platform/os.hpp"

#include <sodium.h>

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace os {

namespace {

// Takes back ownership of the heap std::function handed over as void*, and frees it when the body
// returns.
void* trampoline(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return nullptr;
}

}  // namespace

// Runs body on a new thread with the requested stack size and blocks in pthread_join until it
// ends, so the call is synchronous for the caller.
Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(error_from(rc));
    // A failed setstacksize skips thread creation, but attr is still destroyed before rc is
    // reported.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(error_from(rc));
    // Released only after pthread_create succeeded; on any failure the unique_ptr still frees the
    // body.
    owned.release();  // the thread owns it now
    pthread_join(thread, nullptr);
    return {};
}

void random_bytes(void* out, std::size_t size) {
    // sodium_init also succeeds when already initialized, so repeat calls are fine; only a
    // negative result aborts.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out, size);
}

}  // namespace os
