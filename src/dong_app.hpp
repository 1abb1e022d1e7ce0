// Window events of `main` and the host's run events: the close protocol.
#pragma once

#include "platform/host.hpp"

#include <string>

void xu_ly_su_kien_cua_so(host::App& app, const std::string& nhan, host::WindowEvent& su_kien);
void xu_ly_su_kien_app(host::App& app, host::RunEvent& su_kien);
