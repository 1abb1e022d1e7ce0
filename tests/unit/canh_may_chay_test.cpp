// The engine watchdog, keep-awake and the tray tooltip, cycle by cycle on a
// clock that moves only when the watchdog sleeps (on Linux and, under wine,
// on the Windows OS layer).
#include "src/canh_may_chay/canh_may_chay.hpp"

#include "platform/os_power.hpp"
#include "platform/os_process.hpp"
#include "src/canh_may_chay/goi_y_khay.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"
#include "src/cap_nhat/cap_nhat.hpp"
#include "test_host/test_host.hpp"
#include "unit/may_chay_thu.hpp"
#include "unit/may_chu_tho.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string kLoiBatLai = "may chay khong tra loi 60 giay - bat lai lan ";

class CanhMayChay : public ::testing::Test {
protected:
    CanhMayChay() : scoped(clock) {
        os::set_keep_awake_hook([this](bool wanted) {
            keep_awake_calls.push_back(wanted);
            return os::Status{};
        });
        engine.ghi_cong(env.du_lieu);
        env.app->manage(std::make_shared<GoiYKhay>(GoiYKhay{[this](host::App&, const std::string& text) {
            tooltips.push_back(text);
        }}));
    }
    ~CanhMayChay() override {
        dat_giu_may_thuc(*env.app, false);  // DANG_GIU_THUC is process-wide
        os::set_keep_awake_hook({});
    }

    void chu_ky(int n = 1) {
        for (int i = 0; i < n; ++i) chu_ky_canh_may_chay(*env.app, trang_thai);
        env.app->pump();
    }

    // A child that keeps running: the engine is up but silent.
    void con_dang_chay() {
        auto child = os::spawn(thu::con_chay_mai());
        ASSERT_TRUE(child);
        env.tinh_hinh->tien_trinh_may_chay = std::move(*child);
    }

    std::vector<std::string> lines_with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : env.log())
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }

    thu::MoiTruongThu env;
    testhost::ManualClock clock{true};
    testhost::ScopedClock scoped;
    thu::MayChuTho engine;  // closes every connection unanswered until scripted
    TrangThaiCanh trang_thai;
    std::vector<bool> keep_awake_calls;
    std::vector<std::string> tooltips;
};

TEST_F(CanhMayChay, ASilentRunningEngineOverTenCycles) {
    con_dang_chay();
    const long pid = env.pid_con();
    const auto start = clock.steady_now();
    std::vector<std::size_t> relaunch_lines_after;
    for (int cycle = 1; cycle <= 10; ++cycle) {
        chu_ky();
        relaunch_lines_after.push_back(lines_with(kLoiBatLai).size());
    }
    EXPECT_EQ(clock.steady_now() - start, std::chrono::seconds(300));
    // A relaunch at every second miss in a row, numbered 1 to 5.
    EXPECT_EQ(relaunch_lines_after, (std::vector<std::size_t>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5}));
    EXPECT_EQ(lines_with(kLoiBatLai), (std::vector<std::string>{kLoiBatLai + "1", kLoiBatLai + "2", kLoiBatLai + "3",
                                                                kLoiBatLai + "4", kLoiBatLai + "5"}));
    // The silent engine is never replaced or terminated.
    EXPECT_EQ(env.pid_con(), pid);
    EXPECT_TRUE(lines_with("bat may chay").empty());
    ASSERT_EQ(env.so_su_kien("may-chay-hong"), 1u);
    for (const auto& e : env.app->emitted()) {
        if (e.name == "may-chay-hong") {
            EXPECT_EQ(e.payload, host::Json(5));
        }
    }
    EXPECT_EQ(env.tinh_hinh->so_ho_so_mo.load(), kSoHoSoKhongRo);

    // No sixth relaunch while it stays silent.
    chu_ky(4);
    EXPECT_EQ(lines_with(kLoiBatLai).size(), 5u);
    EXPECT_EQ(env.so_su_kien("may-chay-hong"), 1u);

    // An answer resets both counts, so a later outage relaunches again.
    engine.dat("GET /vo/song", thu::tra_loi_200(R"({"mo":2,"chay":0})"));
    chu_ky();
    EXPECT_EQ(trang_thai.so_lo, 0u);
    EXPECT_EQ(trang_thai.so_bat_lai, 0u);
    EXPECT_EQ(env.tinh_hinh->so_ho_so_mo.load(), 2u);
    engine.dat("GET /vo/song", thu::dong());
    chu_ky(2);
    EXPECT_EQ(lines_with(kLoiBatLai).back(), kLoiBatLai + "1");
    EXPECT_EQ(lines_with(kLoiBatLai).size(), 6u);
}

TEST_F(CanhMayChay, AnEngineWhoseProcessEndedIsStartedAgain) {
    auto ended = os::spawn(thu::con_xong_ngay());
    ASSERT_TRUE(ended);
    const long old_pid = (*ended)->pid();
    env.tinh_hinh->tien_trinh_may_chay = std::move(*ended);
    ASSERT_TRUE(thu::cho_that([&] { return thu::da_ket_thuc(old_pid); }));

    chu_ky();
    EXPECT_EQ(env.pid_con(), old_pid);
    chu_ky();
    EXPECT_EQ(lines_with(kLoiBatLai), std::vector<std::string>{kLoiBatLai + "1"});
    ASSERT_NE(env.pid_con(), old_pid);
    EXPECT_EQ(lines_with("bat may chay pid "), std::vector<std::string>{"bat may chay pid " + std::to_string(env.pid_con())});
    EXPECT_EQ(env.so_su_kien("may-chay-doi"), 1u);

    // The new engine writes its own port and answers the next probe.
    ASSERT_TRUE(thu::cho_that([&] { return doc_cong_may_chay(*env.app) != engine.port(); }));
    chu_ky();
    EXPECT_EQ(trang_thai.so_bat_lai, 0u);
    EXPECT_EQ(trang_thai.so_lo, 0u);
    EXPECT_EQ(env.tinh_hinh->so_ho_so_mo.load(), 0u);
}

TEST_F(CanhMayChay, IdlesWithoutProbingWhileStoppedOrWithoutToken) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const Row rows[] = {
        {"stopped by the shell", [&] { env.tinh_hinh->dung_canh_may_chay = true; }},
        {"no token", [&] { env.cau_hinh({{"nut", "n"}, {"token", ""}}); }},
    };
    for (const auto& row : rows) {
        row.arrange();
        dat_giu_may_thuc(*env.app, true);
        trang_thai = {1, 3};
        chu_ky();
        EXPECT_TRUE(engine.yeu_cau().empty()) << row.name;
        EXPECT_EQ(trang_thai.so_lo, 0u) << row.name;
        EXPECT_EQ(trang_thai.so_bat_lai, 3u) << row.name;
        // An idle watchdog holds no keep-awake request.
        EXPECT_FALSE(dang_giu_may_thuc()) << row.name;
        EXPECT_EQ(env.log().back(), "nha giu may thuc") << row.name;
        EXPECT_TRUE(tooltips.empty()) << row.name;
        env.tinh_hinh->dung_canh_may_chay = false;
        env.cau_hinh({{"nut", "n"}, {"token", "t"}});
    }
}

TEST_F(CanhMayChay, KeepAwakeIsSwitchedAndLoggedOncePerChange) {
    engine.dat("GET /vo/song", thu::tra_loi_200(R"({"mo":1,"chay":2})"));
    chu_ky(3);
    EXPECT_EQ(lines_with("giu may thuc"), std::vector<std::string>{"giu may thuc (dang chay kich ban)"});
    EXPECT_EQ(keep_awake_calls, std::vector<bool>{true});
    EXPECT_TRUE(dang_giu_may_thuc());

    engine.dat("GET /vo/song", thu::tra_loi_200(R"({"mo":1,"chay":0})"));
    chu_ky(2);
    EXPECT_EQ(lines_with("nha giu may thuc"), std::vector<std::string>{"nha giu may thuc"});
    EXPECT_EQ(keep_awake_calls, (std::vector<bool>{true, false}));

    // Scripts running but keep-awake turned off in the configuration: no request.
    env.cau_hinh({{"nut", "n"}, {"token", "t"}, {"giu_thuc", false}});
    engine.dat("GET /vo/song", thu::tra_loi_200(R"({"mo":1,"chay":5})"));
    chu_ky();
    EXPECT_EQ(keep_awake_calls, (std::vector<bool>{true, false}));

    // A miss releases it.
    env.cau_hinh({{"nut", "n"}, {"token", "t"}, {"giu_thuc", true}});
    chu_ky();
    ASSERT_TRUE(dang_giu_may_thuc());
    engine.dat("GET /vo/song", thu::dong());
    chu_ky();
    EXPECT_FALSE(dang_giu_may_thuc());
    EXPECT_EQ(keep_awake_calls, (std::vector<bool>{true, false, true, false}));
}

TEST_F(CanhMayChay, CountAndTooltip) {
    engine.dat("GET /vo/song", thu::tra_loi_200(R"({"mo":3,"chay":0})"));
    chu_ky();
    EXPECT_EQ(env.tinh_hinh->so_ho_so_mo.load(), 3u);
    EXPECT_EQ(tooltips, std::vector<std::string>{"Mirovanta \xe2\x80\x94 3 h\xe1\xbb\x93 s\xc6\xa1 \xc4\x91"
                                                 "ang m\xe1\xbb\x9f"});

    // Only "/may-nay" answers: alive without a count; the last count stays.
    engine.dat("GET /vo/song", thu::dong());
    engine.dat("GET /may-nay", thu::tra_loi_200(""));
    chu_ky();
    EXPECT_EQ(tooltips.back(), "Mirovanta");
    EXPECT_EQ(env.tinh_hinh->so_ho_so_mo.load(), 3u);
    EXPECT_EQ(trang_thai.so_lo, 0u);

    // A body that is not JSON is a miss without asking "/may-nay".
    engine.dat("GET /vo/song", thu::tra_loi_200("con song"));
    const auto asked_before = engine.duong_dan().size();
    chu_ky();
    const auto asked = engine.duong_dan();
    EXPECT_EQ(std::vector(asked.begin() + static_cast<long>(asked_before), asked.end()),
              std::vector<std::string>{"GET /vo/song"});
    EXPECT_EQ(trang_thai.so_lo, 1u);
    EXPECT_EQ(tooltips.size(), 2u);
}

TEST(GoiYKhayChu, Texts) {
    EXPECT_EQ(chu_goi_y_khay(0), "Mirovanta");
    EXPECT_EQ(chu_goi_y_khay(kSoHoSoKhongRo), "Mirovanta");
    EXPECT_EQ(chu_goi_y_khay(1), "Mirovanta \xe2\x80\x94 1 h\xe1\xbb\x93 s\xc6\xa1 \xc4\x91"
                                 "ang m\xe1\xbb\x9f");
    EXPECT_EQ(chu_goi_y_khay(kSoHoSoKhongRo - 1), "Mirovanta \xe2\x80\x94 18446744073709551614 h\xe1\xbb\x93 s\xc6\xa1 "
                                                  "\xc4\x91"
                                                  "ang m\xe1\xbb\x9f");
}

TEST(LuongCapNhat, TheUpdateThreadMakesTheFirstLaunch) {
    thu::MoiTruongThu env;
    testhost::ManualClock dong_ho;
    testhost::ScopedClock dung(dong_ho);
    // No updater facility: no update, straight to the first launch, then the
    // periodic loop's first 3 h sleep.
    std::thread luong([app = env.app] { luong_cap_nhat(app); });
    const bool ngu = dong_ho.wait_for_sleepers(1, std::chrono::seconds(60));
    // The program's end lets the periodic loop go at its next wake.
    env.tinh_hinh->dang_thoat.store(true);
    dong_ho.advance(std::chrono::seconds(10'800));
    luong.join();
    ASSERT_TRUE(ngu);
    EXPECT_GT(env.pid_con(), 0);
    EXPECT_EQ(env.log(), std::vector<std::string>{"bat may chay pid " + std::to_string(env.pid_con())});
    EXPECT_EQ(env.so_su_kien("may-chay-doi"), 1u);
}

}  // namespace
