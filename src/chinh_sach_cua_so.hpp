// The policies of window `main`'s web view: navigation, new windows, downloads.
#pragma once

#include "platform/host.hpp"

#include <string>

bool loc_dieu_huong(host::App& app, const std::string& dia_chi);
void xu_ly_cua_so_moi(host::App& app, const std::string& dia_chi);
bool xu_ly_tai_ve(host::App& app, host::DownloadEvent& su_kien);
