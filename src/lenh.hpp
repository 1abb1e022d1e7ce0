// The page-command handler.
#pragma once

#include "platform/host.hpp"

host::CommandResult xu_ly_lenh(host::App& app, const host::Invocation& lenh);
