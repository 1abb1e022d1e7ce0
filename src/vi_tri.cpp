/*
 * Finds which monitor a saved window placement falls on by testing one point of the window against
 * each monitor's rectangle in turn.
 */
#include "src/vi_tri.hpp"

#include <cstdint>

std::optional<std::size_t> chon_man_hinh(const ViTriCuaSo& vi_tri, const std::vector<host::Monitor>& man_hinh) {
    // Example: x = -100 and rong = 801 give cx = -100 + 400 = 300, because the halving happens
    // before the widening, and y = 10 gives cy = 50.
    const std::int64_t cx = std::int64_t{vi_tri.x} + std::int64_t{vi_tri.rong / 2};
    const std::int64_t cy = std::int64_t{vi_tri.y} + 40;
    for (std::size_t i = 0; i < man_hinh.size(); ++i) {
        const auto& m = man_hinh[i];
        const std::int64_t trai = m.position.x;
        const std::int64_t tren = m.position.y;
        // A monitor at (1920, 0) sized 1920 x 1080 holds cx = 1920 but not cx = 3840. A point left
        // of every monitor falls through to nullopt.
        if (trai <= cx && cx < trai + std::int64_t{m.size.width} && tren <= cy && cy < tren + std::int64_t{m.size.height})
            return i;
    }
    return std::nullopt;
}
