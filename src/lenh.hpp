// The page-command handler.
#pragma once

#include "platform/host.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

host::CommandResult xu_ly_lenh(host::App& app, const host::Invocation& lenh);

// The page commands the handler answers, by exact name.
using BangLenh = std::map<std::string, host::CommandResult (*)(host::App&, const host::Invocation&), std::less<>>;
const BangLenh& bang_lenh();

