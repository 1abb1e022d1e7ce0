#include "src/khay.hpp"

#include "src/vo.hpp"

// The tray is built with its platform facility; until then there is no icon.
void lap_khay(host::App&) {}

void xu_ly_mo_lan_hai(host::App& app, std::vector<std::string>, std::string) { hien_cua_so_chinh(app); }
