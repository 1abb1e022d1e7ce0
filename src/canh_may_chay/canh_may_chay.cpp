#include "src/canh_may_chay/canh_may_chay.hpp"

// Filled with the engine supervision.
void luong_canh_may_chay(std::shared_ptr<host::App>) {}
