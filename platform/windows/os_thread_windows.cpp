// Threads with a chosen stack size, and the system's random source (BCrypt).
#include "platform/os.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <process.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace os {

namespace {

unsigned __stdcall trampoline(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return 0;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    if (stack_bytes > UINT_MAX) return std::unexpected(error_of(ErrorKind::invalid_argument));
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // The C runtime's thread start, so that the runtime's per-thread state is set up;
    // the size is the stack's reservation, not just its first commit.
    const std::uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), trampoline,
                                                   owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return std::unexpected(error_of(ErrorKind::other));
    owned.release();  // the thread owns it now
    const HANDLE thread = reinterpret_cast<HANDLE>(handle);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return {};
}

void random_bytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) std::abort();
        bytes += chunk;
        size -= chunk;
    }
}

}  // namespace os
