// The close protocol on the test host, with a loopback stand-in of the engine
// and the program's clock in the test's hand.
#include "src/dong_app.hpp"

#include "src/lenh.hpp"

#include "platform/single_instance.hpp"

#include "src/cau_hinh.hpp"
#include "src/thong_bao.hpp"
#include "src/tinh_hinh.hpp"
#include "src/vo.hpp"
#include "test_host/test_host.hpp"
#include "unit/vo_dong_thu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using thu::Do;
using thu::VoDong;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The log line for a probe that finds none open, with the engine answering at 0 ms. Several rows
// share it.
const std::string kLogKhongConHoSo0 = "bam dong: khong con ho so mo (hoi may chay 0 ms) - thoat";

// ------------------------------------------------------------------ the one table

enum class Kich { dong_main, dong_khac, thoat, thoat_khoi_dong_lai };

// One row of the close table. Given: what starts it, the tray setting, the exiting flag, the
// stored close-request state and open count, and the engine's answer and its delay. Expected:
// whether the close is prevented, the window operations, the probe count, log lines, page events,
// notices, engine stops, exit code and the state left behind.
struct CaDong {
    const char* ten;
    // given
    Kich kich;
    bool khay;
    bool dang_thoat;
    std::uint8_t trang_thai;
    std::uint64_t so_biet;
    Do tra_loi;
    // The engine's delay before answering, which the shutdown log line reports in milliseconds.
    std::chrono::milliseconds mat;
    // expected
    bool chan;
    std::vector<std::string> thao_tac;
    int lan_hoi;  // close-flow threads that probed
    std::vector<std::string> log;
    std::vector<std::string> su_kien;
    int thong_bao;
    // How many times the engine was told to stop.
    int lan_tat;
    std::optional<int> ma_thoat;
    std::uint8_t trang_thai_sau;
};

TEST(DongApp, CloseAndExitTable) {
    // The stored count used in the row where only the fallback answers.
    const auto K = kSoHoSoKhongRo;
    // Hidden twice: once before the probe and once at shutdown.
    const std::vector<std::string> an_hai = {"main.hide", "main.hide"};
    // The window is restored, shown and focused for the page to ask, then hidden when the page's
    // wait ends without an answer.
    const std::vector<std::string> hien_roi_an = {"main.unminimize", "main.show", "main.set_focus", "main.hide"};
    // With tray on, an exit request still goes through the probe; only a close of main is sent to
    // the tray. "stored none but the probe finds some" shows that the probe's result decides, not
    // the stored count; the stored 0 only adds the early hide. A restart exit is never prevented,
    // stops the engine once and keeps the stored state 2.
    const std::vector<CaDong> ca = {
        {"tray on: hidden to the tray with the notice, nothing else", Kich::dong_main, true, false, 0, 3, Do::mo3, 0ms,
         true, {"main.hide"}, 0, {}, {}, 1, 0, std::nullopt, 0},
        {"tray on but exiting: the close passes", Kich::dong_main, true, true, 0, 3, Do::mo3, 0ms,
         false, {}, 0, {}, {}, 0, 0, std::nullopt, 0},
        {"a request is open: prevented, nothing more", Kich::dong_main, false, false, 1, 3, Do::mo0, 0ms,
         true, {}, 0, {}, {}, 0, 0, std::nullopt, 1},
        {"the page holds the request: prevented", Kich::dong_main, false, false, 2, 0, Do::mo0, 0ms,
         true, {}, 0, {}, {}, 0, 0, std::nullopt, 2},
        {"none open: hidden before the probe, shut down", Kich::dong_main, false, false, 0, 0, Do::mo0, 1234ms,
         true, an_hai, 1, {"bam dong: khong con ho so mo (hoi may chay 1234 ms) - thoat"}, {}, 0, 1, 0, 0},
        {"only the fallback answers: shut down at once", Kich::dong_main, false, false, 0, K, Do::chi_may_nay, 40ms,
         true, an_hai, 1, {"bam dong: khong con ho so mo (hoi may chay 40 ms) - thoat"}, {}, 0, 1, 0, 0},
        {"no answer: treated as none open", Kich::dong_main, false, false, 0, 3, Do::im, 0ms,
         true, {"main.hide"}, 1, {kLogKhongConHoSo0}, {}, 0, 1, 0, 0},
        {"open profiles: the page is asked and given 6 s", Kich::dong_main, false, false, 0, 3, Do::mo3, 0ms,
         true, hien_roi_an, 1, {kLogTrangKhongTraLoi}, {"xin-dong:3"}, 0, 1, 0, 1},
        {"stored none but the probe finds some: back with xin-dong", Kich::dong_main, false, false, 0, 0, Do::mo3, 0ms,
         true, {"main.hide", "main.unminimize", "main.show", "main.set_focus", "main.hide"}, 1, {kLogTrangKhongTraLoi},
         {"xin-dong:3"}, 0, 1, 0, 1},
        {"another window: left alone", Kich::dong_khac, false, false, 0, 0, Do::mo0, 0ms,
         false, {}, 0, {}, {}, 0, 0, std::nullopt, 0},
        {"exit request: goes through the close request", Kich::thoat, true, false, 0, 0, Do::mo0, 0ms,
         true, an_hai, 1, {kLogKhongConHoSo0}, {}, 0, 1, 0, 0},
        {"exit request while the page holds it: prevented", Kich::thoat, false, false, 2, 3, Do::mo0, 0ms,
         true, {}, 0, {}, {}, 0, 0, std::nullopt, 2},
        {"restart code passes while the page holds it", Kich::thoat_khoi_dong_lai, false, false, 2, 3, Do::mo3, 0ms,
         false, {}, 0, {}, {}, 0, 1, host::kRestartExitCode, 2},
        {"exit request while exiting passes", Kich::thoat, false, true, 0, 3, Do::mo3, 0ms,
         false, {}, 0, {}, {}, 0, 1, 0, 0},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        // A fresh harness for each row; its argument is the tray setting.
        VoDong vo(c.khay);
        vo.tinh_hinh->dang_thoat.store(c.dang_thoat);
        vo.tinh_hinh->trang_thai_hoi_dong.store(c.trang_thai);
        vo.tinh_hinh->so_ho_so_mo.store(c.so_biet);
        // Sets what the engine answers to the probe and how long it takes.
        vo.tra_loi(c.tra_loi, c.mat);

        bool chan = false;
        switch (c.kich) {
        // request_close and request_exit return true when the close was prevented, which is what
        // chan records.
        case Kich::dong_main: chan = vo.app->request_close("main"); break;
        case Kich::dong_khac: chan = vo.app->request_close("cap-nhat"); break;
        case Kich::thoat: chan = vo.app->request_exit(std::nullopt); break;
        case Kich::thoat_khoi_dong_lai: chan = vo.app->request_exit(host::kRestartExitCode); break;
        }
        EXPECT_EQ(chan, c.chan);

        // Rows with a page event wait until the page has been asked. They then move the program's
        // clock by kChoTrangNhanDong, so the wait runs out with no answer.
        if (!c.su_kien.empty()) {
            ASSERT_TRUE(vo.cho_trang());
            vo.dong_ho.advance(kChoTrangNhanDong);
        }
        // Rows expecting an exit wait for it. The others pump once and must show neither an exit
        // code nor an exit call.
        if (c.ma_thoat) {
            ASSERT_TRUE(vo.cho_thoat());
            EXPECT_EQ(vo.app->exit_code(), c.ma_thoat);
        } else {
            vo.app->pump();
            EXPECT_FALSE(vo.app->exit_code().has_value());
            EXPECT_THAT(vo.app->exit_calls(), IsEmpty());
        }
        EXPECT_EQ(vo.thao_tac(), c.thao_tac);
        EXPECT_EQ(vo.lan_hoi(), c.lan_hoi);
        EXPECT_EQ(vo.log(), c.log);
        EXPECT_EQ(vo.su_kien(), c.su_kien);
        EXPECT_EQ(vo.lan_tat(), c.lan_tat);
        EXPECT_EQ(vo.tinh_hinh->trang_thai_hoi_dong.load(), c.trang_thai_sau);
        // Checked before calls()[0] is read below.
        ASSERT_EQ(vo.thong_bao->calls().size(), static_cast<std::size_t>(c.thong_bao));
        if (c.thong_bao) {
            EXPECT_EQ(vo.thong_bao->calls()[0].title, "Mirovanta vẫn đang chạy");
            EXPECT_EQ(vo.thong_bao->calls()[0].body,
                      "Ứng dụng đã thu xuống khay hệ thống. Hồ sơ và lịch chạy vẫn hoạt động. "
                      "Bấm biểu tượng Mirovanta để mở lại.");
        }
        // A shutdown's own exit request is the only one asked for, with code 0.
        if (c.ma_thoat == 0 && c.kich == Kich::dong_main) {
            EXPECT_THAT(vo.app->exit_calls(), ElementsAre(0));
        }
    }
}

// ------------------------------------------------------------------ the tray path

TEST(DongApp, TrayNoticeIsRequestedOncePerRun) {
    // One notice request per run at most. A first close with notifications off uses that turn up,
    // and a second close 60 s later, with notifications on, adds none.
    struct Ca {
        const char* ten;
        bool thong_bao_luc_dau;
        std::size_t sau_lan_dau;
        std::size_t sau_lan_hai;  // notifications switched on before the second close
    };
    for (const Ca& c : {Ca{"notifications on", true, 1, 1}, Ca{"off at the first close: none this run", false, 0, 0}}) {
        SCOPED_TRACE(c.ten);
        VoDong vo(true, c.thong_bao_luc_dau);
        EXPECT_TRUE(vo.app->request_close("main"));
        EXPECT_EQ(vo.thong_bao->calls().size(), c.sau_lan_dau);
        // Switches tray and notifications on for the second close, as the row's comment says.
        vo.cau_hinh(true, true);
        vo.dong_ho.advance(60s);
        EXPECT_TRUE(vo.app->request_close("main"));
        EXPECT_EQ(vo.thong_bao->calls().size(), c.sau_lan_hai);
        EXPECT_EQ(vo.thao_tac(), (std::vector<std::string>{"main.hide", "main.hide"}));
        EXPECT_EQ(vo.lan_hoi(), 0);
        EXPECT_THAT(vo.su_kien(), IsEmpty());
        EXPECT_EQ(vo.tinh_hinh->trang_thai_hoi_dong.load(), kHoiDongKhong);
    }
}

// A close to the tray writes the window's position and size, with false as the last field, into
// the stored configuration, and keeps the tray setting on.
TEST(DongApp, TrayCloseSavesThePlacement) {
    VoDong vo(true);
    auto cua_so = std::static_pointer_cast<testhost::TestWindow>(vo.app->get_window("main"));
    cua_so->position = {40, 50};
    cua_so->size = {1000, 700};
    EXPECT_TRUE(vo.app->request_close("main"));
    const auto cau_hinh = doc_cau_hinh(*vo.app);
    ASSERT_TRUE(cau_hinh.cua_so.has_value());
    EXPECT_EQ(*cau_hinh.cua_so, (ViTriCuaSo{40, 50, 1000, 700, false}));
    EXPECT_TRUE(cau_hinh.khay);
}

// ------------------------------------------------------------------ the page's answers during the wait

TEST(DongApp, PageTakesTheRequestOverThenIsReplaced) {
    // hoi_trang_ba_ho_so drives a close until the page is asked with three open. Setting
    // kHoiDongTrangNhan within the 6 s lets the waiting thread end without a shutdown. Later
    // closes and exit requests are then prevented with no new probe, while a restart exit passes.
    VoDong vo;
    ASSERT_TRUE(vo.hoi_trang_ba_ho_so());
    vo.app->pump();
    EXPECT_THAT(vo.su_kien(), ElementsAre("xin-dong:3"));

    // The page answers within the wait as xin_dong_nhan does.
    vo.dong_ho.advance(2s);
    vo.tinh_hinh->trang_thai_hoi_dong.store(kHoiDongTrangNhan);
    vo.dong_ho.advance(4s);
    // Waits until the close flow's thread has left its sleep on the test clock.
    ASSERT_TRUE(vo.app->pump_until([&] { return vo.dong_ho.sleepers() == 0; }));
    // Closes and exit requests are held back without effect while the page holds it...
    EXPECT_TRUE(vo.app->request_close("main"));
    EXPECT_TRUE(vo.app->request_exit(std::nullopt));
    EXPECT_EQ(vo.lan_hoi(), 1);
    // ...and a restart still passes.
    EXPECT_FALSE(vo.app->request_exit(host::kRestartExitCode));
    EXPECT_EQ(vo.app->exit_code(), host::kRestartExitCode);
    EXPECT_THAT(vo.log(), IsEmpty());
}

// Replacing another window's document leaves the state alone. Replacing main's resets
// kHoiDongTrangNhan to kHoiDongKhong and leaves kHoiDongDaHoi and 0 as they were.
TEST(DongApp, ReplacedDocumentReleasesTheHeldRequest) {
    struct Ca {
        std::uint8_t truoc;
        std::uint8_t sau;
    };
    for (const Ca& c : {Ca{kHoiDongTrangNhan, kHoiDongKhong}, Ca{kHoiDongDaHoi, kHoiDongDaHoi}, Ca{0, 0}}) {
        SCOPED_TRACE(int(c.truoc));
        VoDong vo;
        vo.tinh_hinh->trang_thai_hoi_dong.store(c.truoc);
        vo.app->replace_document("cap-nhat");
        EXPECT_EQ(vo.tinh_hinh->trang_thai_hoi_dong.load(), c.truoc);
        vo.app->replace_document("main");
        EXPECT_EQ(vo.tinh_hinh->trang_thai_hoi_dong.load(), c.sau);
    }
    // Released, the next close starts a request the user can finish.
    VoDong vo;
    vo.tinh_hinh->trang_thai_hoi_dong.store(kHoiDongTrangNhan);
    vo.tinh_hinh->so_ho_so_mo.store(0);
    vo.tra_loi(Do::mo0);
    // After the release, with none stored and none found, a close runs the probe and exits with 0
    // after one engine stop.
    vo.app->replace_document("main");
    EXPECT_TRUE(vo.app->request_close("main"));
    ASSERT_TRUE(vo.cho_thoat());
    EXPECT_EQ(vo.app->exit_code(), 0);
    EXPECT_EQ(vo.lan_tat(), 1);
}

// Two close-flow threads sleep on the clock. The first started at 0 s and wakes at 6 s, but its
// request was replaced, so it does nothing. The second started at 2 s and acts at 8 s.
TEST(DongApp, CancelledRequestsThreadDoesNotActForTheNextOne) {
    VoDong vo;
    ASSERT_TRUE(vo.hoi_trang_ba_ho_so());

    // At 2 s the page cancels (dong_app with false) and the user closes again.
    vo.dong_ho.advance(2s);
    vo.tinh_hinh->trang_thai_hoi_dong.store(kHoiDongKhong);
    EXPECT_TRUE(vo.app->request_close("main"));
    // Both threads must be asleep on the clock before time moves on, or the advance could pass one
    // of them by.
    ASSERT_TRUE(vo.dong_ho.wait_for_sleepers(2));
    vo.app->pump();
    EXPECT_THAT(vo.su_kien(), ElementsAre("xin-dong:3", "xin-dong:3"));

    // At 6 s the first thread wakes; its request is gone, so the second one's
    // page still has its full 6 s.
    vo.dong_ho.advance(4s);
    ASSERT_TRUE(vo.app->pump_until([&] { return vo.dong_ho.sleepers() == 1; }));
    // 300 ms of real pumping without an exit call shows that the woken first thread took no
    // action.
    EXPECT_FALSE(vo.app->pump_until([&] { return !vo.app->exit_calls().empty(); }, 300ms));
    EXPECT_THAT(vo.log(), IsEmpty());

    // Two more seconds bring the second request to its full 6 s, and it shuts down with the
    // no-answer line.
    vo.dong_ho.advance(2s);
    ASSERT_TRUE(vo.cho_thoat());
    EXPECT_THAT(vo.log(), ElementsAre(kLogTrangKhongTraLoi));
    EXPECT_EQ(vo.lan_tat(), 1);
}

// The cancelled request's thread ends at 6 s without a shutdown, and the window stays shown. The
// second close, with none stored, hides the window before its probe and again at shutdown, giving
// the two final hides and a second probe.
TEST(DongApp, PageCancelsThenASecondCloseStartsANewRequest) {
    VoDong vo;
    ASSERT_TRUE(vo.hoi_trang_ba_ho_so());
    vo.dong_ho.advance(1s);
    vo.tinh_hinh->trang_thai_hoi_dong.store(kHoiDongKhong);  // dong_app with false
    vo.dong_ho.advance(5s);
    ASSERT_TRUE(vo.app->pump_until([&] { return vo.dong_ho.sleepers() == 0; }));
    // The window stays; the page's engine now reports none open.
    vo.tra_loi(Do::mo0);
    vo.tinh_hinh->so_ho_so_mo.store(0);
    EXPECT_TRUE(vo.app->request_close("main"));
    ASSERT_TRUE(vo.cho_thoat());
    EXPECT_EQ(vo.lan_hoi(), 2);
    EXPECT_THAT(vo.log(), ElementsAre(kLogKhongConHoSo0));
    EXPECT_EQ(vo.thao_tac(), (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus", "main.hide",
                                                        "main.hide"}));
}

// ------------------------------------------------------------------ shutdown and destruction

// The page's 6 s are counted with a literal here, not with the constant the
// code uses: a shorter or longer wait fails.
TEST(DongApp, ThePageIsGivenExactlySixSeconds) {
    VoDong vo;
    ASSERT_TRUE(vo.hoi_trang_ba_ho_so());
    EXPECT_EQ(vo.su_kien(), std::vector<std::string>{"xin-dong:3"});

    // One millisecond short of the wait: the thread must still be asleep.
    vo.dong_ho.advance(std::chrono::milliseconds(5999));
    vo.app->pump();
    // Still asleep at 5999 ms: no shutdown, no stop, no line.
    EXPECT_EQ(vo.dong_ho.sleepers(), 1u);
    EXPECT_FALSE(vo.app->exit_code().has_value());
    EXPECT_EQ(vo.lan_tat(), 0);
    EXPECT_THAT(vo.log(), IsEmpty());

    // The last millisecond wakes the thread, which shuts down with the no-answer line.
    vo.dong_ho.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(vo.cho_thoat());
    EXPECT_EQ(vo.app->exit_code(), 0);
    EXPECT_EQ(vo.log(), std::vector<std::string>{kLogTrangKhongTraLoi});
    EXPECT_EQ(vo.lan_tat(), 1);
}

// The page's "dong_app" with `dong: true`, through the command handler: one
// shutdown, also when the page asks twice.
TEST(DongApp, DongAppCommandWithDongTrueShutsDownOnce) {
    // With all handlers installed and the page holding the request, dong_app with dong true shuts
    // down at once, with no probe. A second call still succeeds but adds no exit call or engine
    // stop. The state ends as kHoiDongKhong.
    VoDong vo;
    vo.app->set_handlers(xu_ly_su_kien_cua_so, xu_ly_su_kien_app, xu_ly_lenh);
    vo.tinh_hinh->trang_thai_hoi_dong.store(kHoiDongTrangNhan);
    auto dap = vo.app->invoke("dong_app", host::Json{{"dong", true}});
    ASSERT_TRUE(dap.has_value()) << dap.error();
    EXPECT_EQ(*dap, host::Json());
    auto lai = vo.app->invoke("dong_app", host::Json{{"dong", true}});
    ASSERT_TRUE(lai.has_value()) << lai.error();
    ASSERT_TRUE(vo.cho_thoat());
    EXPECT_EQ(vo.app->exit_code(), 0);
    EXPECT_THAT(vo.app->exit_calls(), ElementsAre(0));
    EXPECT_EQ(vo.lan_tat(), 1);
    EXPECT_EQ(vo.lan_hoi(), 0);  // no new close request: the page has decided
    EXPECT_EQ(vo.thao_tac(), std::vector<std::string>{"main.hide"});
    EXPECT_EQ(vo.tinh_hinh->trang_thai_hoi_dong.load(), kHoiDongKhong);
}

// thoat_app from two threads at once still gives one exit call with 0, one engine stop and one
// hide.
TEST(DongApp, TwoShutdownsStopOnceAndExitOnce) {
    VoDong vo;
    std::thread khac([&] { thoat_app(*vo.app); });
    thoat_app(*vo.app);
    khac.join();
    ASSERT_TRUE(vo.cho_thoat());
    EXPECT_EQ(vo.app->exit_code(), 0);
    EXPECT_THAT(vo.app->exit_calls(), ElementsAre(0));
    EXPECT_EQ(vo.lan_tat(), 1);
    EXPECT_EQ(vo.thao_tac(), std::vector<std::string>{"main.hide"});
}

// Destroying main sets dang_thoat at once in every state, with tray on or off. It exits with 0
// after one engine stop, with no probe and no page event, even with three open.
TEST(DongApp, DestroyingMainAlwaysEndsTheProcess) {
    for (std::uint8_t trang_thai : {kHoiDongKhong, kHoiDongDaHoi, kHoiDongTrangNhan}) {
        for (bool khay : {false, true}) {
            SCOPED_TRACE(std::to_string(trang_thai) + (khay ? " tray" : ""));
            VoDong vo(khay);
            vo.tinh_hinh->trang_thai_hoi_dong.store(trang_thai);
            vo.tinh_hinh->so_ho_so_mo.store(3);
            vo.tra_loi(Do::mo3);
            vo.app->destroy_window("main");
            EXPECT_TRUE(vo.tinh_hinh->dang_thoat.load());
            ASSERT_TRUE(vo.cho_thoat());
            EXPECT_EQ(vo.app->exit_code(), 0);
            EXPECT_EQ(vo.lan_tat(), 1);
            EXPECT_EQ(vo.lan_hoi(), 0);
            EXPECT_THAT(vo.su_kien(), IsEmpty());
        }
    }
}

// However the program comes to exit (its shutdown, window main destroyed, the
// restart command), it stops taking later launches before it stops the
// engine: a launch made during the stop waits for the next instance instead of
// being taken and lost with the exit. A close request that the pages may
// still refuse is not an exit.
TEST(DongApp, ExitingStopsTakingLaunchesBeforeTheEngineStops) {
    enum class Cach { thoat_app, huy_main, khoi_dong_lai, hoi_trang };
    for (const Cach cach : {Cach::thoat_app, Cach::huy_main, Cach::khoi_dong_lai, Cach::hoi_trang}) {
        SCOPED_TRACE(static_cast<int>(cach));
        VoDong vo;
        vo.app->set_handlers(xu_ly_su_kien_cua_so, xu_ly_su_kien_app, xu_ly_lenh);
        auto khoa = std::make_shared<testhost::TestSingleInstance>();
        vo.app->manage<host::SingleInstance>(khoa);
        std::atomic<int> ngung_luc_tat{-1};
        // When the engine receives its stop request, this records how many times the
        // single-instance lock had been stopped so far. Expecting 1 shows the lock stopped before
        // the engine did.
        vo.may_chay.dat("POST /vo/tat", std::nullopt, [&] { ngung_luc_tat = khoa->stops(); });
        switch (cach) {
        case Cach::thoat_app:
            thoat_app(*vo.app);
            ASSERT_TRUE(vo.cho_thoat());
            break;
        case Cach::huy_main:
            vo.app->destroy_window("main");
            ASSERT_TRUE(vo.cho_thoat());
            break;
        case Cach::khoi_dong_lai:
            (void)vo.app->invoke("khoi_dong_lai", host::Json::object());
            EXPECT_EQ(vo.app->restart_calls(), 1);
            break;
        // A page taking the request over is no exit: the lock is never stopped. The common stop
        // checks are skipped because the engine is not stopped.
        case Cach::hoi_trang:
            ASSERT_TRUE(vo.hoi_trang_ba_ho_so());
            EXPECT_EQ(khoa->stops(), 0);
            vo.tinh_hinh->trang_thai_hoi_dong.store(kHoiDongTrangNhan);  // the page takes it over
            vo.dong_ho.advance(kChoTrangNhanDong);
            vo.app->pump();
            EXPECT_EQ(khoa->stops(), 0);
            continue;
        }
        EXPECT_EQ(vo.lan_tat(), 1);
        EXPECT_EQ(ngung_luc_tat.load(), 1);
        EXPECT_EQ(khoa->stops(), 1);
    }
}
}  // namespace
