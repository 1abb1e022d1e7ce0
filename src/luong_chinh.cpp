/*
 * Helpers for the shell's threads: a fatal exit, the start of detached threads, and steps handed
 * to the main thread, run directly when already there and otherwise posted through the host's
 * queue under a weak reference.
 */
#include "src/luong_chinh.hpp"

#include "platform/os.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

void loi_chet(std::string_view thong_diep) {
    std::fwrite(thong_diep.data(), 1, thong_diep.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // _Exit ends the process at once, without atexit handlers or static destructors, which is why
    // stderr is flushed by hand first.
    std::_Exit(1);
}

void bat_luong(std::function<void()> than) {
    if (!os::start_detached_thread(std::move(than))) loi_chet("failed to spawn thread");
}

void gui_len_luong_chinh(host::App& app, std::function<void(host::App&)> buoc) {
    std::weak_ptr<host::App> yeu = app.handle();
    (void)app.run_on_main([yeu, buoc = std::move(buoc)] {
        // If the host is gone by the time the task runs, the step does nothing.
        if (auto a = yeu.lock()) buoc(*a);
    });
}

void tren_luong_chinh(host::App& app, std::function<void(host::App&)> buoc) {
    if (app.on_main_thread()) {
        buoc(app);
        return;
    }
    gui_len_luong_chinh(app, std::move(buoc));
}
