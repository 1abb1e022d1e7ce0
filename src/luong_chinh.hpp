// Threads of the shell: a background thread that must start, and steps that
// belong to the main thread.
#pragma once

#include "platform/host.hpp"

#include <functional>
#include <string_view>

// Ends the process at once with code 1 after writing `thong_diep` on the
// standard error: for a failure start-up or a close cannot go on without.
[[noreturn]] void loi_chet(std::string_view thong_diep);

// Starts `than` on a detached thread; a thread that cannot start is fatal.
void bat_luong(std::function<void()> than);

// Posts `buoc` to the main thread. The task holds the host weakly, so a task
// the loop never runs keeps nothing alive, and the step finds what it needs
// (window `main`, the tray) again when it runs.
void gui_len_luong_chinh(host::App& app, std::function<void(host::App&)> buoc);

// The same, but at once when called on the main thread.
void tren_luong_chinh(host::App& app, std::function<void(host::App&)> buoc);
