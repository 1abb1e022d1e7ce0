#include "src/dong_app.hpp"

#include "src/vo.hpp"

// Until the close protocol is wired: closing window `main` closes it, and its
// destruction ends the program through the host.
void xu_ly_su_kien_cua_so(host::App& app, const std::string& nhan, host::WindowEvent& su_kien) {
    if (nhan != kNhanCuaSoChinh) return;
    if (su_kien.kind == host::WindowEvent::Kind::destroyed) app.exit(0);
}

void xu_ly_su_kien_app(host::App&, host::RunEvent&) {}
