// The tray icon, its menu and mouse events, the watchdog's tooltip route and
// the second launch, on the test host's tray.
#include "src/khay.hpp"

#include "ngu_canh/ngu_canh.hpp"
#include "src/canh_may_chay/goi_y_khay.hpp"
#include "unit/vo_dong_thu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;
using host::Json;
using thu::Do;
using thu::VoDong;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using E = host::TrayIconEvent;

// The calls that bring the main window forward, in the order the tests expect them.
const std::vector<std::string> kHien = {"main.unminimize", "main.show", "main.set_focus"};

TEST(Khay, BuiltOnceWithItsIdTooltipMenuAndImage) {
    VoDong vo(true);
    auto& khay = vo.app->tray();
    lap_khay(*vo.app);
    // The second call must not create another icon; the journal below counts exactly one create.
    lap_khay(*vo.app);
    EXPECT_THAT(khay.ids(), ElementsAre("khay"));
    const auto nhat_ky = khay.journal();
    EXPECT_EQ(std::count(nhat_ky.begin(), nhat_ky.end(), "tray.create(khay)"), 1);

    const auto& spec = khay.icon("khay")->spec();
    EXPECT_EQ(spec.tooltip, "Mirovanta");
    // Two items in a fixed order, "mo" and then "thoat", both enabled.
    ASSERT_EQ(spec.menu.size(), 2u);
    EXPECT_EQ(spec.menu[0].id, "mo");
    EXPECT_EQ(spec.menu[0].text, "Mở Mirovanta");
    EXPECT_EQ(spec.menu[1].id, "thoat");
    EXPECT_EQ(spec.menu[1].text, "Thoát Mirovanta");
    EXPECT_TRUE(spec.menu[0].enabled && spec.menu[1].enabled);
    // The left button does not open the menu; the event table shows a left release brings the
    // window forward instead.
    EXPECT_FALSE(spec.menu_on_left_click);
    const auto& anh = vo.app->context().default_window_icon;
    // Image and default window icon must be present or absent together. Pixels and width are
    // compared only when there is one.
    ASSERT_EQ(spec.image.has_value(), anh.has_value());
    if (anh) {
        EXPECT_EQ(spec.image->rgba, anh->rgba);
        EXPECT_EQ(spec.image->width, anh->width);
    }
    // tim_khay returns the same handle the tray itself holds under "khay".
    EXPECT_EQ(tim_khay(*vo.app), khay.find("khay"));
}

TEST(Khay, FailedBuildLeavesNoIconAndRemovalIsIdempotent) {
    VoDong vo(true);
    vo.app->tray().fail_create(true);
    // A failed create leaves no icon, and lap_khay returns normally.
    lap_khay(*vo.app);
    EXPECT_EQ(tim_khay(*vo.app), nullptr);

    vo.app->tray().fail_create(false);
    // After a failure, a later call still builds the icon, so the failure is not remembered as a
    // finished build.
    lap_khay(*vo.app);
    ASSERT_NE(tim_khay(*vo.app), nullptr);
    xoa_khay(*vo.app);
    // Removing an icon that is already gone does nothing.
    xoa_khay(*vo.app);
    EXPECT_EQ(tim_khay(*vo.app), nullptr);
    EXPECT_THAT(vo.app->tray().ids(), IsEmpty());
}

TEST(Khay, IconEventTable) {
    struct Ca {
        const char* ten;
        E su_kien;
        bool hien;
        int menu_mo;
    };
    // Only a left release brings the window forward, and only a right release opens the menu,
    // once. Presses, the middle button, double clicks and pointer moves do neither.
    const std::vector<Ca> ca = {
        {"left release shows the window, no menu", {E::Kind::click, E::Button::left, E::ButtonState::up, {}}, true, 0},
        {"left press", {E::Kind::click, E::Button::left, E::ButtonState::down, {}}, false, 0},
        {"right release opens the menu only", {E::Kind::click, E::Button::right, E::ButtonState::up, {}}, false, 1},
        {"right press", {E::Kind::click, E::Button::right, E::ButtonState::down, {}}, false, 0},
        {"middle release", {E::Kind::click, E::Button::middle, E::ButtonState::up, {}}, false, 0},
        {"double click", {E::Kind::double_click, E::Button::left, E::ButtonState::up, {}}, false, 0},
        {"enter", {E::Kind::enter, E::Button::left, E::ButtonState::up, {}}, false, 0},
        {"move", {E::Kind::move, E::Button::left, E::ButtonState::up, {}}, false, 0},
        {"leave", {E::Kind::leave, E::Button::left, E::ButtonState::up, {}}, false, 0},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        VoDong vo(true);
        lap_khay(*vo.app);
        auto cua_so = std::static_pointer_cast<testhost::TestWindow>(vo.app->get_window("main"));
        // Hidden and minimized first, so bringing it forward must undo both and give focus.
        cua_so->visible = false;
        cua_so->minimized = true;
        vo.app->tray().click("khay", c.su_kien);
        EXPECT_EQ(vo.thao_tac(), c.hien ? kHien : std::vector<std::string>{});
        // Checks the window's resulting state, not only the calls that were made.
        EXPECT_EQ(cua_so->visible && !cua_so->minimized && cua_so->focused, c.hien);
        EXPECT_EQ(vo.app->tray().menus_opened("khay"), c.menu_mo);
    }
}

TEST(Khay, MenuTable) {
    struct Ca {
        const char* ten;
        std::string muc;
        bool dang_thoat;
        Do tra_loi;
        std::vector<std::string> thao_tac;
        std::vector<std::string> su_kien;
        std::optional<int> ma_thoat;
    };
    const std::vector<std::string> hien_roi_an = {"main.unminimize", "main.show", "main.set_focus", "main.hide",
                                                  "main.hide"};
    // "thoat" with nothing open shows the window, hides it twice and exits with code 0. With the
    // reply set to Do::mo3 it shows, hides and shows again, and sends "xin-dong:3" to the page.
    // While already exiting it only shows the window. Ids match exactly, case and blanks included,
    // and anything else does nothing.
    const std::vector<Ca> ca = {
        {"mo: the window comes forward", "mo", false, Do::mo0, kHien, {}, std::nullopt},
        {"thoat with none open: shown, then hidden and shut down", "thoat", false, Do::mo0, hien_roi_an, {}, 0},
        {"thoat with open profiles: the page is asked", "thoat", false, Do::mo3,
         {"main.unminimize", "main.show", "main.set_focus", "main.hide", "main.unminimize", "main.show",
          "main.set_focus"},
         {"xin-dong:3"}, std::nullopt},
        {"thoat while exiting: nothing more", "thoat", true, Do::mo0, kHien, {}, std::nullopt},
        {"ids are exact: Thoat", "Thoat", false, Do::mo0, {}, {}, std::nullopt},
        {"ids are exact: mo with a blank", "mo ", false, Do::mo0, {}, {}, std::nullopt},
        {"unknown id", "cai-dat", false, Do::mo0, {}, {}, std::nullopt},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        VoDong vo(true);
        vo.tinh_hinh->so_ho_so_mo.store(0);
        // Set before the click so the menu handler sees whether an exit is already under way.
        vo.tinh_hinh->dang_thoat.store(c.dang_thoat);
        vo.tra_loi(c.tra_loi);
        lap_khay(*vo.app);
        vo.app->tray().choose("khay", c.muc);
        // Three endings: an exit row waits for the exit and checks its code, an event row waits
        // for the page, and any other row pumps once and checks that no exit was asked for.
        if (c.ma_thoat) {
            ASSERT_TRUE(vo.cho_thoat());
            EXPECT_EQ(vo.app->exit_code(), c.ma_thoat);
        } else if (!c.su_kien.empty()) {
            ASSERT_TRUE(vo.cho_trang());
            vo.app->pump();
        } else {
            vo.app->pump();
            EXPECT_THAT(vo.app->exit_calls(), IsEmpty());
        }
        EXPECT_EQ(vo.thao_tac(), c.thao_tac);
        EXPECT_EQ(vo.su_kien(), c.su_kien);
        // Let a waiting close flow run out before the fixture ends.
        if (!c.su_kien.empty()) {
            // Moving the clock on by kChoTrangNhanDong lets the close flow's wait for the page run
            // out; cho_thoat then confirms it ends in an exit.
            vo.dong_ho.advance(kChoTrangNhanDong);
            ASSERT_TRUE(vo.cho_thoat());
        }
    }
}

TEST(Khay, WatchdogTooltipGoesThroughTheMainThread) {
    VoDong vo(true);
    // Before the icon exists the text goes nowhere.
    std::thread([&] { dat_chu_goi_y_khay(*vo.app, "Mirovanta — 2 hồ sơ đang mở"); }).join();
    vo.app->pump();

    lap_khay(*vo.app);
    std::shared_ptr<host::TrayIcon> thay;
    std::thread([&] {
        // The lookup from another thread returns the same icon as the tray's own find.
        thay = tim_khay(*vo.app);
        dat_chu_goi_y_khay(*vo.app, "Mirovanta — 2 hồ sơ đang mở");
    }).join();
    EXPECT_EQ(thay, vo.app->tray().find("khay"));
    // The text is queued, not applied, until the main loop runs it.
    EXPECT_EQ(vo.app->tray().icon("khay")->tooltip(), "Mirovanta");  // not until the loop runs it
    vo.app->pump();
    EXPECT_EQ(vo.app->tray().icon("khay")->tooltip(), "Mirovanta — 2 hồ sơ đang mở");
    // No tray call happened off the main thread, although both callers were other threads.
    EXPECT_EQ(vo.app->tray().off_main_thread_calls(), 0);
}

// ------------------------------------------------------------------ the second launch

// What the pages were sent of the deep links, as payloads of their event.
std::vector<Json> lien_ket_gui(const testhost::TestApp& app) {
    // Keeps only the payloads of the deep-link event, in the order they were sent.
    std::vector<Json> ra;
    for (const auto& e : app.emitted())
        if (e.name == host::kDeepLinkEvent) ra.push_back(e.payload);
    return ra;
}

TEST(MoLanHai, HandsTheWholeArgumentListOverAndBringsTheWindowForward) {
    struct Ca {
        const char* ten;
        std::vector<std::string> tham_so;
        std::vector<std::string> lien_ket;
    };
    // The whole list, program path and empty arguments included, goes to launches(). Only
    // arguments in the scheme, matched without regard to case, become links, so "MIROVANTA:x y"
    // counts and an https address does not.
    const std::vector<Ca> ca = {
        {"a deep link", {"/usr/bin/mirovanta", "mirovanta://mo/ho-so?id=7"}, {"mirovanta://mo/ho-so?id=7"}},
        {"no argument", {"/usr/bin/mirovanta"}, {}},
        {"other arguments kept as given",
         {"/opt/Mirovanta/mirovanta", "--tu-khoi-dong", "", "MIROVANTA:x y", "https://app.mirovanta.vn"},
         {"MIROVANTA:x y"}},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        VoDong vo(true);
        auto lien_ket = std::make_shared<testhost::TestDeepLinks>(std::vector<std::string>{kLuocDoDeepLink});
        // Managed as host::DeepLinks so xu_ly_mo_lan_hai finds it through the app.
        vo.app->manage<host::DeepLinks>(lien_ket);
        auto cua_so = std::static_pointer_cast<testhost::TestWindow>(vo.app->get_window("main"));
        cua_so->visible = false;
        xu_ly_mo_lan_hai(*vo.app, c.tham_so, "/tmp");
        ASSERT_EQ(lien_ket->launches().size(), 1u);
        EXPECT_EQ(lien_ket->launches()[0], c.tham_so);
        EXPECT_EQ(lien_ket->links(), c.lien_ket);
        // The links reach the pages before the window comes forward; a
        // launch without one sends nothing.
        const auto nhat_ky = vo.app->journal();
        if (c.lien_ket.empty()) {
            EXPECT_THAT(lien_ket_gui(*vo.app), IsEmpty());
            EXPECT_EQ(vo.thao_tac(), kHien);
        } else {
            EXPECT_THAT(lien_ket_gui(*vo.app), ElementsAre(Json(c.lien_ket)));
            ASSERT_FALSE(nhat_ky.empty());
            // When there are links, the emit comes first in the journal and the window calls
            // follow exactly.
            EXPECT_EQ(nhat_ky.front(), std::string("emit(") + host::kDeepLinkEvent + ")");
            EXPECT_EQ(std::vector<std::string>(nhat_ky.begin() + 1, nhat_ky.end()), kHien);
        }
        EXPECT_TRUE(cua_so->visible);
    }
    // Without the facility the window still comes forward.
    VoDong vo;
    xu_ly_mo_lan_hai(*vo.app, {"/usr/bin/mirovanta", "mirovanta://x"}, "/");
    EXPECT_EQ(vo.thao_tac(), kHien);
    EXPECT_THAT(vo.app->emitted(), IsEmpty());
}

// The facility as every system has it, on the test host: what a second
// launch's list (another process's, of any size) makes it send and keep.
TEST(LienKetSau, ALaunchsLinksGoToThePagesInArgumentOrderWithinBounds) {
    const std::string dau = "mirovanta://";
    // dai(n) is a link of exactly n bytes: the 12-byte prefix followed by n - 12 letters.
    const auto dai = [&](std::size_t n) { return dau + std::string(n - dau.size(), 'a'); };
    std::vector<std::string> hai_muoi = {"/p"};
    for (int i = 0; i < 20; ++i) hai_muoi.push_back(dau + std::to_string(i));
    // A list as long as a launch message can carry: a million links.
    std::vector<std::string> trieu(1'000'001, "mirovanta:t");
    trieu[0] = "/p";
    trieu[1] = dau + "dau-tien";
    struct Ca {
        const char* ten;
        std::vector<std::string> tham_so;
        std::vector<std::string> gui;
    };
    // The program path is never taken as a link. An address of exactly kMaxDeepLinkBytes counts,
    // while one byte more drops that whole argument and later ones are still taken. Invalid UTF-8
    // is dropped, percent escapes and real UTF-8 are kept, and only the first
    // kMaxDeepLinksPerLaunch of a launch are sent.
    const std::vector<Ca> ca = {
        {"several, in order, among other arguments",
         {"/p", "mirovanta://a", "--tu-khoi-dong", "MIROVANTA:b", "https://c", "mirovanta:c?d=1&e=%20", "mirovanta:"},
         {"mirovanta://a", "MIROVANTA:b", "mirovanta:c?d=1&e=%20", "mirovanta:"}},
        {"none", {"/p"}, {}},
        {"other schemes and look-alikes",
         {"/p", "https://app.mirovanta.vn/", "mirovantax://a", "xmirovanta:a", "mirovanta", "mirovanta//a", "mailto:a"},
         {}},
        {"the program path is never one", {"mirovanta://chuong-trinh", "x"}, {}},
        {"an address at the byte bound counts, one byte longer is passed over whole",
         {"/p", dai(host::kMaxDeepLinkBytes), dai(host::kMaxDeepLinkBytes + 1), dau + "sau"},
         {dai(host::kMaxDeepLinkBytes), dau + "sau"}},
        {"an address that is not UTF-8 is passed over",
         {"/p", dau + "\xff", dau + "\xc3", dau + "\xed\xa0\x80", dau + "vi%E1%BB%87t", dau + "việt"},
         {dau + "vi%E1%BB%87t", dau + "việt"}},
        {"the first of a launch",
         hai_muoi,
         std::vector<std::string>(hai_muoi.begin() + 1, hai_muoi.begin() + 1 + host::kMaxDeepLinksPerLaunch)},
        {"a million", trieu, [&] {
             std::vector<std::string> v(host::kMaxDeepLinksPerLaunch, "mirovanta:t");
             v[0] = dau + "dau-tien";
             return v;
         }()},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        testhost::TempDir thu_muc;
        auto app = testhost::make_app(thu_muc.path());
        host::KeptDeepLinks lien_ket({kLuocDoDeepLink});
        // The return value is what was sent, and a fresh KeptDeepLinks keeps exactly the same
        // list.
        EXPECT_EQ(lien_ket.handle_launch(*app, c.tham_so), c.gui);
        EXPECT_EQ(lien_ket.links(), c.gui);
        if (c.gui.empty()) {
            EXPECT_THAT(app->emitted(), IsEmpty());
        } else {
            // All links of a launch go in one event, and a launch without links sends none.
            ASSERT_EQ(app->emitted().size(), 1u);
            EXPECT_EQ(app->emitted()[0].name, "lien-ket-sau");
            EXPECT_EQ(app->emitted()[0].payload, Json(c.gui));
        }
    }
}

TEST(LienKetSau, OwnLaunchIsKeptUnsentAndOnlyTheLastLinksAreKept) {
    testhost::TempDir thu_muc;
    auto app = testhost::make_app(thu_muc.path());
    host::KeptDeepLinks lien_ket({kLuocDoDeepLink});
    // The own launch's links are returned and kept but not emitted.
    EXPECT_THAT(lien_ket.take_own_launch({"/p", "mirovanta://rieng"}), ElementsAre("mirovanta://rieng"));
    EXPECT_THAT(app->emitted(), IsEmpty());
    EXPECT_THAT(lien_ket.links(), ElementsAre("mirovanta://rieng"));

    // Launch after launch of as many links as count: the oldest go.
    std::vector<std::string> gui;
    // Each launch carries the full per-launch quota, so twice kMaxKeptDeepLinks links are sent in
    // all. With 64 kept and 16 per launch, for instance, that is 8 launches and 128 links, of
    // which the last 64 stay.
    for (std::size_t lan = 0; lan < 2 * host::kMaxKeptDeepLinks / host::kMaxDeepLinksPerLaunch; ++lan) {
        std::vector<std::string> tham_so = {"/p"};
        for (std::size_t i = 0; i < host::kMaxDeepLinksPerLaunch; ++i)
            tham_so.push_back("mirovanta://" + std::to_string(lan) + "/" + std::to_string(i));
        gui.insert(gui.end(), tham_so.begin() + 1, tham_so.end());
        (void)lien_ket.handle_launch(*app, tham_so);
    }
    // The oldest are dropped, the own launch's link among them, and the newest kMaxKeptDeepLinks
    // remain in order.
    EXPECT_EQ(lien_ket.links(), std::vector<std::string>(gui.end() - host::kMaxKeptDeepLinks, gui.end()));
    // One event per launch; take_own_launch added none.
    EXPECT_EQ(app->emitted().size(), 2 * host::kMaxKeptDeepLinks / host::kMaxDeepLinksPerLaunch);
}

}  // namespace
