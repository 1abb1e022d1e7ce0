#include "src/chinh_sach_cua_so.hpp"

// Until the window policies are wired: navigations pass, new windows are refused
// by the host after this call, downloads go where the web view proposes.
bool loc_dieu_huong(host::App&, const std::string&) { return true; }

void xu_ly_cua_so_moi(host::App&, const std::string&) {}

bool xu_ly_tai_ve(host::App&, host::DownloadEvent&) { return true; }
