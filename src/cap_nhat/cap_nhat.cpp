#include "src/cap_nhat/cap_nhat.hpp"

#include "src/canh_may_chay/may_chay.hpp"
#include "src/tinh_hinh.hpp"

// The start-up self-update comes before the first launch once it is built; for
// now the thread's work is the first engine launch. A failed launch is left to
// the watchdog, so its result is not used.
void luong_cap_nhat(std::shared_ptr<host::App> app) { (void)bat_may_chay(*app, app->state<TinhHinh>()); }
