// The page-command handler.
#pragma once

#include "platform/host.hpp"

#include <string>
#include <string_view>

host::CommandResult xu_ly_lenh(host::App& app, const host::Invocation& lenh);

// The text without Unicode white space at either end.
std::string cat_khoang_trang(std::string_view van_ban);
