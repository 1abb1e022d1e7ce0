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
using thu::Do;
using thu::VoDong;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using E = host::TrayIconEvent;

const std::vector<std::string> kHien = {"main.unminimize", "main.show", "main.set_focus"};

TEST(Khay, BuiltOnceWithItsIdTooltipMenuAndImage) {
    VoDong vo(true);
    auto& khay = vo.app->tray();
    lap_khay(*vo.app);
    lap_khay(*vo.app);
    EXPECT_THAT(khay.ids(), ElementsAre("khay"));
    const auto nhat_ky = khay.journal();
    EXPECT_EQ(std::count(nhat_ky.begin(), nhat_ky.end(), "tray.create(khay)"), 1);

    const auto& spec = khay.icon("khay")->spec();
    EXPECT_EQ(spec.tooltip, "Mirovanta");
    ASSERT_EQ(spec.menu.size(), 2u);
    EXPECT_EQ(spec.menu[0].id, "mo");
    EXPECT_EQ(spec.menu[0].text, "Mở Mirovanta");
    EXPECT_EQ(spec.menu[1].id, "thoat");
    EXPECT_EQ(spec.menu[1].text, "Thoát Mirovanta");
    EXPECT_TRUE(spec.menu[0].enabled && spec.menu[1].enabled);
    EXPECT_FALSE(spec.menu_on_left_click);
    const auto& anh = vo.app->context().default_window_icon;
    ASSERT_EQ(spec.image.has_value(), anh.has_value());
    if (anh) {
        EXPECT_EQ(spec.image->rgba, anh->rgba);
        EXPECT_EQ(spec.image->width, anh->width);
    }
    EXPECT_EQ(tim_khay(*vo.app), khay.find("khay"));
}

TEST(Khay, FailedBuildLeavesNoIconAndRemovalIsIdempotent) {
    VoDong vo(true);
    vo.app->tray().fail_create(true);
    lap_khay(*vo.app);
    EXPECT_EQ(tim_khay(*vo.app), nullptr);

    vo.app->tray().fail_create(false);
    lap_khay(*vo.app);
    ASSERT_NE(tim_khay(*vo.app), nullptr);
    xoa_khay(*vo.app);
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
        cua_so->visible = false;
        cua_so->minimized = true;
        vo.app->tray().click("khay", c.su_kien);
        EXPECT_EQ(vo.thao_tac(), c.hien ? kHien : std::vector<std::string>{});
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
        vo.tinh_hinh->dang_thoat.store(c.dang_thoat);
        vo.tra_loi(c.tra_loi);
        lap_khay(*vo.app);
        vo.app->tray().choose("khay", c.muc);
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
        thay = tim_khay(*vo.app);
        dat_chu_goi_y_khay(*vo.app, "Mirovanta — 2 hồ sơ đang mở");
    }).join();
    EXPECT_EQ(thay, vo.app->tray().find("khay"));
    EXPECT_EQ(vo.app->tray().icon("khay")->tooltip(), "Mirovanta");  // not until the loop runs it
    vo.app->pump();
    EXPECT_EQ(vo.app->tray().icon("khay")->tooltip(), "Mirovanta — 2 hồ sơ đang mở");
    EXPECT_EQ(vo.app->tray().off_main_thread_calls(), 0);
}

// ------------------------------------------------------------------ the second launch

TEST(MoLanHai, HandsTheWholeArgumentListOverAndBringsTheWindowForward) {
    struct Ca {
        const char* ten;
        std::vector<std::string> tham_so;
        std::vector<std::string> lien_ket;
    };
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
        vo.app->manage<host::DeepLinks>(lien_ket);
        auto cua_so = std::static_pointer_cast<testhost::TestWindow>(vo.app->get_window("main"));
        cua_so->visible = false;
        xu_ly_mo_lan_hai(*vo.app, c.tham_so, "/tmp");
        ASSERT_EQ(lien_ket->launches().size(), 1u);
        EXPECT_EQ(lien_ket->launches()[0], c.tham_so);
        EXPECT_EQ(lien_ket->links(), c.lien_ket);
        EXPECT_EQ(vo.thao_tac(), kHien);
        EXPECT_TRUE(cua_so->visible);
    }
    // Without the facility the window still comes forward.
    VoDong vo;
    xu_ly_mo_lan_hai(*vo.app, {"/usr/bin/mirovanta", "mirovanta://x"}, "/");
    EXPECT_EQ(vo.thao_tac(), kHien);
}

}  // namespace
