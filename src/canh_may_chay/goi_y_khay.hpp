// The tray icon's tooltip as the engine watchdog sets it. The watchdog never
// touches the tray: the text is posted to the main thread, where the tray's own
// setter (registered in the host's state registry once the tray icon exists)
// applies it. Without one nothing is shown.
#pragma once

#include "platform/host.hpp"

#include <cstdint>
#include <functional>
#include <string>

// Registered by the tray: sets the icon's tooltip on the main thread; a failure
// is its own to ignore.
struct GoiYKhay {
    std::function<void(host::App& app, const std::string& chu)> dat;
};

// "Mirovanta — N hồ sơ đang mở" for a count that is neither 0 nor undetermined,
// else the product name alone.
std::string chu_goi_y_khay(std::uint64_t so_ho_so_mo);

// Any thread: posts the text to the main thread for the tray.
void dat_chu_goi_y_khay(host::App& app, std::string chu);
