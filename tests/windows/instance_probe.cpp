// A second launch for the single-instance tests: the Windows facility on a
// bare test host, under the application identifier in VO_INSTANCE_ID. When
// another process holds the guard, the facility hands this process's command
// line and working folder over and ends it with code 0; otherwise this
// program ends with 3 (it became the running instance), or 4 without an
// identifier.
#include "single_instance_windows.hpp"
#include "test_host/test_host.hpp"
#include "win_text.hpp"

#include <windows.h>

int main() {
    wchar_t id[512];
    const DWORD n = ::GetEnvironmentVariableW(L"VO_INSTANCE_ID", id, 512);
    if (n == 0 || n >= 512) return 4;
    auto config = std::make_shared<host::AppConfig>();
    config->identifier = os::win::narrow(std::wstring_view(id, n));
    auto app = std::make_shared<testhost::TestApp>(config);
    auto facility = host::windows_host::make_single_instance_facility({});
    (void)facility->init(*app);
    return 3;
}
