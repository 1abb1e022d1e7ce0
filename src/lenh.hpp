// The page-command handler.
#pragma once

#include "platform/host.hpp"

#include <cstddef>
#include <string>
#include <string_view>

host::CommandResult xu_ly_lenh(host::App& app, const host::Invocation& lenh);

// The text without Unicode white space at either end.
std::string cat_khoang_trang(std::string_view van_ban);

// The length in bytes of the Unicode white-space character the text starts
// with, or 0 when it starts with none.
std::size_t khoang_trang_dau(std::string_view van_ban);
