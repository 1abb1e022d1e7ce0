// Which monitor a saved placement of window `main` lands on.
#pragma once

#include "platform/host.hpp"
#include "src/cau_hinh.hpp"

#include <optional>
#include <vector>

// The first monitor, in the host's order, that holds the test point
// (x + rong / 2, y + 40) in its half-open bounds. Computed in 64 bits so that
// no saved value can overflow.
std::optional<std::size_t> chon_man_hinh(const ViTriCuaSo& vi_tri, const std::vector<host::Monitor>& man_hinh);
