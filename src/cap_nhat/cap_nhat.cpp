#include "src/cap_nhat/cap_nhat.hpp"

// Filled with the engine launch and, later, the self-update.
void luong_cap_nhat(std::shared_ptr<host::App>) {}
