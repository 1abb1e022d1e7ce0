/*
 * Defines the destructor of TinhHinh out of line, away from its header.
 */
#include "src/tinh_hinh.hpp"

TinhHinh::~TinhHinh() = default;
