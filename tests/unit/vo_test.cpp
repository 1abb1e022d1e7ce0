/*
 * Tests the shell's start-up code against a test host that records each app and window operation
 * in a journal. chon_man_hinh is checked as a pure function over a table of placements and monitor
 * layouts. The MoVo fixture runs mo_vo on a fake app rooted in a temporary folder and inspects the
 * journal, the window spec, the log file and the folder's contents. The ChayVo fixture runs
 * chay_vo end to end on a TestPlatform, with the environment pointed into the fixture. Its two
 * background callbacks end the loop with the restart code once both have started.
 */
#include "src/vo.hpp"

#include "ngu_canh/cai_dat_build.hpp"
#include "platform/os.hpp"
#include "platform/single_instance.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/thu_muc_du_lieu.hpp"
#include "src/tinh_hinh.hpp"
#include "src/vi_tri.hpp"
#include "test_host/scoped_env.hpp"
#include "test_host/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testhost::TempDir;
// doc returns a file's whole text and viet writes text to a path; every test below reads and seeds
// files through these two.
const auto doc = testhost::doc_tep;
const auto viet = testhost::ghi_tep;

// The start line names the running system's own words ("linux x86_64" here).
std::string dong_mo_vo() {
    // Every log assertion compares against this exact string, so a change to the start line's
    // wording or version breaks them all at once.
    return "mo vo 0.1.43 (" + std::string(os::system_word()) + " " + std::string(os::cpu_word()) + ")";
}

// The log's messages without their time stamps.
std::vector<std::string> dong_log(const fs::path& data) {
    std::vector<std::string> ra;
    std::istringstream in(doc(data / "logs" / "vo.log"));
    std::string dong;
    while (std::getline(in, dong)) ra.push_back(dong.substr(dong.find("] ") + 2));
    return ra;
}

// Background threads that only record that they ran.
struct ThreadProbe {
    // Guards ran, because the callbacks append from the host's threads while the test reads.
    std::mutex mutex;
    std::vector<std::string> ran;
    // The first callback records "canh_may_chay" and the second "cap_nhat". A null app adds "(no
    // app)", so seeing the bare names proves each got a handle.
    LuongNen luong() {
        // ten points at a string literal, so the inner lambda can keep the pointer after luong
        // returns.
        auto ghi = [this](const char* ten) {
            return [this, ten](std::shared_ptr<host::App> app) {
                std::lock_guard lock(mutex);
                ran.push_back(std::string(ten) + (app ? "" : "(no app)"));
            };
        };
        return {ghi("canh_may_chay"), ghi("cap_nhat")};
    }
    // Returns a copy taken under the lock, so the caller compares without racing the threads.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

// ------------------------------------------------------------------ monitor selection

TEST(ChonManHinh, Table) {
    // The left monitor covers x from -1920 to -1 and main covers 0 to 2559 by 0 to 1439; the cases
    // show these ranges are half-open.
    const std::vector<host::Monitor> hai = {
        {"left", {-1920, 0}, {1920, 1080}, 1.0},
        {"main", {0, 0}, {2560, 1440}, 1.0},
    };
    const std::vector<host::Monitor> chong = {
        {"a", {0, 0}, {1920, 1080}, 1.0},
        {"b", {100, 0}, {1920, 1080}, 1.0},  // overlaps a
    };
    struct Ca {
        const char* ten;
        ViTriCuaSo vi_tri;
        const std::vector<host::Monitor>* man_hinh;
        // The monitor's index in the list, or nullopt when no monitor holds the tested point.
        std::optional<std::size_t> ket_qua;
    };
    const std::vector<host::Monitor> khong;
    // Per the trailing notes, the tested point is x + width/2 and y + 40. For example, x=-400 and
    // width 800 give cx=0, on main's left edge, which counts, while y=1400 gives cy=1440, on the
    // bottom edge, which does not. In the x overflow case, 2147483000 + 2147483647 = 4294966647,
    // which is far right of main. Wrapped to 32 bits it would be -649, inside the left monitor.
    const Ca ca[] = {
        {"centre of main", {100, 100, 1280, 820, false}, &hai, 1},
        {"negative coordinates", {-1500, 10, 800, 600, false}, &hai, 0},
        {"point on the left edge counts", {-400, 0, 800, 600, false}, &hai, 1},  // cx = 0
        {"right edge is outside", {2560 - 400, 0, 800, 600, false}, &hai, std::nullopt},  // cx = 2560
        {"just inside the right edge", {2559 - 400, 0, 800, 600, false}, &hai, 1},
        {"bottom edge is outside", {10, 1440 - 40, 800, 600, false}, &hai, std::nullopt},  // cy = 1440
        {"just inside the bottom", {10, 1439 - 40, 800, 600, false}, &hai, 1},
        {"above every monitor", {10, -41, 800, 600, false}, &hai, std::nullopt},  // cy = -1
        {"odd width halves down", {-1, 0, 3, 600, false}, &hai, 1},  // cx = -1 + 1 = 0
        {"overlap: first in the host's order", {150, 10, 100, 100, false}, &chong, 0},
        {"no monitors", {0, 0, 800, 600, false}, &khong, std::nullopt},
        // 32-bit arithmetic would wrap these onto the left monitor.
        {"x overflow", {2147483000, 0, 4294967295u, 600, false}, &hai, std::nullopt},
        {"y overflow", {-100, INT32_MAX, 200, 600, false}, &hai, std::nullopt},
        {"huge negative", {INT32_MIN, INT32_MIN, 0, 0, false}, &hai, std::nullopt},
    };
    // The streamed name tells which case failed.
    for (const auto& c : ca) EXPECT_EQ(chon_man_hinh(c.vi_tri, *c.man_hinh), c.ket_qua) << c.ten;
}

// ------------------------------------------------------------------ the start-up hook

class MoVo : public ::testing::Test {
protected:

    // Seeds the configuration in the fixture's data folder before chay runs the hook.
    void cau_hinh(const std::string& json) { viet(tmp / "cau-hinh.json", json); }

    // The default argument list has no "--tu-khoi-dong", so the window is neither minimised nor
    // hidden.
    std::vector<std::string> chay(std::vector<std::string> args = {"/usr/bin/mirovanta"}) {
        app->set_args(std::move(args));
        auto r = mo_vo(*app, van_ban_di_chuyen, probe.luong());
        EXPECT_TRUE(r) << (r ? "" : r.error());
        // Both threads ran, each with its own handle.
        EXPECT_TRUE(app->pump_until([&] { return probe.snapshot().size() == 2; }));
        auto ran = probe.snapshot();
        // Sorted because the two threads' running order is the scheduler's.
        std::sort(ran.begin(), ran.end());
        EXPECT_THAT(ran, ElementsAre("canh_may_chay", "cap_nhat"));
        return app->journal();
    }

    // dynamic_cast throws if the host made anything but a TestWindow.
    testhost::TestWindow& cua_so() { return dynamic_cast<testhost::TestWindow&>(*app->get_window("main")); }

    TempDir tmp;
    // tmp is declared before app, so it is built first and its path is valid here; reordering the
    // members would break this.
    std::shared_ptr<testhost::TestApp> app = testhost::make_app(tmp.path());
    ThreadProbe probe;
    // Empty unless a test sets it; when set, it must appear verbatim as the log's second line.
    std::string van_ban_di_chuyen;
};

TEST_F(MoVo, FirstRunWithoutConfiguration) {
    auto journal = chay();
    // With no saved placement, the monitors are not even queried.
    EXPECT_THAT(journal, ElementsAre("create_window(main)"));
    EXPECT_THAT(dong_log(tmp.path()), ElementsAre(dong_mo_vo()));

    const auto& spec = cua_so().spec();
    EXPECT_EQ(spec.page, "khoi-dong.html");
    EXPECT_EQ(spec.title, "Mirovanta");
    EXPECT_EQ(spec.width, 1280);
    EXPECT_EQ(spec.height, 820);
    ASSERT_TRUE(spec.min_size);
    EXPECT_EQ(spec.min_size->first, 900);
    EXPECT_EQ(spec.min_size->second, 600);
    EXPECT_TRUE(spec.resizable);
    EXPECT_TRUE(spec.center);
    EXPECT_TRUE(spec.visible);
    EXPECT_TRUE(spec.on_navigation && spec.on_new_window && spec.on_download);
    // The config file is not created by reading it.
    EXPECT_FALSE(fs::exists(tmp / "cau-hinh.json"));
}

TEST_F(MoVo, MigrationTextIsTheSecondLine) {
    van_ban_di_chuyen = "doi ten /a/cu -> /a/moi; doi ten /b/cu -> /b/moi";
    chay();
    EXPECT_THAT(dong_log(tmp.path()), ElementsAre(dong_mo_vo(), van_ban_di_chuyen));
}

// What the configuration writer leaves when its process is killed between
// writing and renaming goes at start once the guard is held; nothing else in
// the folder is touched (not the names of the writer before its names were
// random, not a name that only looks like one), and without the guard
// (another instance may be saving) nothing at all.
TEST_F(MoVo, TheConfigurationWritersLeftoversGoAtStartOnceTheGuardIsHeld) {
    const std::string ban_ghi = R"({"nut":"n","token":""})";
    // Leftover names from the writer's own naming for three suffix values, two of them the
    // extremes of the 64-bit range.
    const std::vector<std::string> bo = {
        os::atomic_write_temp("cau-hinh.json", 0x0123456789abcdefu).string(),
        os::atomic_write_temp("cau-hinh.json", 0).string(),
        os::atomic_write_temp("cau-hinh.json", ~std::uint64_t{0}).string(),
    };
    // Near misses that must survive: they differ from the writer's names by case, digit count, a
    // non-hex digit, an added suffix or prefix, or the base name.
    const std::vector<std::string> giu = {
        "cau-hinh.json",
        "cau-hinh.json.tmp-4242-0",
        "cau-hinh.json.tmp-0123456789ABCDE0",
        "cau-hinh.json.tmp-0123456789abcde",
        "cau-hinh.json.tmp-0123456789abcdef0",
        "cau-hinh.json.tmp-0123456789abcdeg",
        "cau-hinh.json.tmp-0123456789abcdef.bak",
        "cau-hinh.json.tmp-",
        "cau-hinh.json.bak",
        "x-cau-hinh.json.tmp-0123456789abcdef",
        "config.json.tmp-0123456789abcdef",
    };
    // Two passes, each with a fresh folder and app, so the only thing they share is probe.
    for (const bool co_khoa : {false, true}) {
        SCOPED_TRACE(co_khoa ? "guard held" : "no guard");
        TempDir dir;
        app = testhost::make_app(dir.path());
        // Registering the single-instance facility is what counts as holding the guard here;
        // without it the hook removes nothing.
        if (co_khoa) app->manage<host::SingleInstance>(std::make_shared<testhost::TestSingleInstance>());
        for (const auto& ten : bo) viet(dir / ten, ban_ghi);
        for (const auto& ten : giu) viet(dir / ten, ban_ghi);
        // A folder of the writer's name is not the writer's.
        const fs::path thu_muc = dir.path() / os::atomic_write_temp("cau-hinh.json", 5) / "trong";
        fs::create_directories(thu_muc);
        chay();
        for (const auto& ten : bo) EXPECT_EQ(fs::exists(dir / ten), !co_khoa) << ten;
        for (const auto& ten : giu) EXPECT_EQ(doc(dir / ten), ban_ghi) << ten;
        EXPECT_TRUE(fs::exists(thu_muc));
        // Without clearing, the second pass's chay would wait for exactly two entries while four
        // exist, and its pump_until would fail.
        std::lock_guard lock(probe.mutex);
        probe.ran.clear();
    }
}

TEST_F(MoVo, PlacementRestoredInOrderThenMaximised) {
    cau_hinh(R"({"nut":"","token":"","cua_so":{"x":-50,"y":20,"rong":1000,"cao":700,"phong_to":true}})");
    auto journal = chay();
    // The monitors are queried first, then the size is set before the position, and maximising
    // comes last.
    EXPECT_THAT(journal, ElementsAre("create_window(main)", "monitors", "main.set_inner_size(1000x700)",
                                     "main.set_outer_position(-50,20)", "main.maximize"));
}

TEST_F(MoVo, PlacementOffEveryMonitorIsNotApplied) {
    // The centre at x = 5500 lies beyond main's right edge at 2560, so no monitor holds it.
    const std::string json = R"({"nut":"","token":"","cua_so":{"x":5000,"y":20,"rong":1000,"cao":700}})";
    cau_hinh(json);
    auto journal = chay();
    EXPECT_THAT(journal, ElementsAre("create_window(main)", "monitors"));
    // A rejected placement is not written back; the file stays byte for byte.
    EXPECT_EQ(doc(tmp / "cau-hinh.json"), json);  // the saved placement stays as it was
}

TEST_F(MoVo, FailuresOfTheWindowOperationsAreIgnored) {
    // The array form [x, y, width, height, maximised] is read like the object form.
    cau_hinh(R"({"nut":"","token":"","cua_so":[10,20,1000,700,true]})");
    app->fail_operation("main.set_inner_size");
    app->fail_operation("main.set_outer_position");
    app->fail_operation("main.minimize");
    // Each failing operation is still journalled, and the hook carries on. The minimise comes from
    // "--tu-khoi-dong".
    auto journal = chay({"/usr/bin/mirovanta", "--tu-khoi-dong"});
    EXPECT_THAT(journal, ElementsAre("create_window(main)", "monitors", "main.set_inner_size(1000x700)",
                                     "main.set_outer_position(10,20)", "main.maximize", "main.minimize"));
}

TEST_F(MoVo, MonitorListFailureSkipsTheRestore) {
    cau_hinh(R"({"nut":"","token":"","cua_so":[10,20,1000,700]})");
    // A failing monitor query skips the whole restore rather than placing the window blindly.
    app->set_monitors(std::nullopt);
    EXPECT_THAT(chay(), ElementsAre("create_window(main)", "monitors"));
}

TEST_F(MoVo, StartAtLogOnArgument) {
    struct Ca {
        std::vector<std::string> args;
        bool khay;
        std::vector<std::string> sau_cua_so;  // journal after the window's creation
        // How many "mo cung may" lines the log must hold: 1 when the flag is seen, else 0.
        int so_dong_mo_cung_may;
    };
    const std::string p = "/usr/bin/mirovanta";
    // Only an exact "--tu-khoi-dong" counts, at any position and once even when repeated. With
    // "khay" set, the window is hidden instead of minimised.
    const Ca ca[] = {
        {{p, "--tu-khoi-dong"}, false, {"main.minimize"}, 1},
        {{p, "--tu-khoi-dong"}, true, {"main.hide"}, 1},
        {{p, "--tu-khoi-dong", "--tu-khoi-dong"}, false, {"main.minimize"}, 1},
        {{p, "x", "--tu-khoi-dong"}, true, {"main.hide"}, 1},
        {{p, "--tu-khoi-dong=1"}, false, {}, 0},
        {{p, "--TU-KHOI-DONG"}, false, {}, 0},
        {{p, " --tu-khoi-dong"}, false, {}, 0},
        {{p}, true, {}, 0},
    };
    for (const auto& c : ca) {
        TempDir rieng;
        auto a = testhost::make_app(rieng.path());
        viet(rieng / "cau-hinh.json", std::string(R"({"nut":"","token":"","khay":)") + (c.khay ? "true" : "false") + "}");
        a->set_args(c.args);
        ThreadProbe p2;
        ASSERT_TRUE(mo_vo(*a, "", p2.luong()));
        auto journal = a->journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.front(), "create_window(main)");
        journal.erase(journal.begin());
        EXPECT_THAT(journal, ElementsAreArray(c.sau_cua_so)) << c.args.back();
        auto log = dong_log(rieng.path());
        EXPECT_EQ(std::count(log.begin(), log.end(), "mo cung may"), c.so_dong_mo_cung_may) << c.args.back();
        // The callbacks capture p2, so the loop waits for both before p2 and the app leave scope.
        a->pump_until([&] { return p2.snapshot().size() == 2; });
    }
}

// The hook builds the tray icon when `khay` is true, and only then.
TEST_F(MoVo, TrayIsBuiltOnlyWhenKhayIsTrue) {
    struct Ca {
        const char* ten;
        std::optional<std::string> tep;
        std::vector<std::string> ids;
    };
    const Ca ca[] = {
        {"khay true", R"({"nut":"","token":"","khay":true})", {"khay"}},
        {"khay false", R"({"nut":"","token":"","khay":false})", {}},
        {"khay left out", R"({"nut":"","token":""})", {}},
        {"no file", std::nullopt, {}},
        {"broken file", R"({"nut":"","token":"","khay":true)", {}},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        TempDir rieng;
        auto a = testhost::make_app(rieng.path());
        if (c.tep) viet(rieng / "cau-hinh.json", *c.tep);
        ThreadProbe p2;
        ASSERT_TRUE(mo_vo(*a, "", p2.luong()));
        EXPECT_EQ(a->tray().ids(), c.ids);
        a->pump_until([&] { return p2.snapshot().size() == 2; });
    }
}

// The watchdog's thread is started before the update thread, as the test
// host records the starts (their running order is the scheduler's).
TEST_F(MoVo, TheWatchdogThreadStartsBeforeTheUpdateThread) {
    // Records the thread starts instead of running them, so the test can invoke them in order on
    // its own thread.
    testhost::ThreadRecorder luong;
    ASSERT_TRUE(mo_vo(*app, "", probe.luong()));
    auto bat = luong.take();
    ASSERT_EQ(bat.size(), 2u);
    // Running the first recorded start alone shows it is the watchdog's.
    bat[0]();
    EXPECT_THAT(probe.snapshot(), ElementsAre("canh_may_chay"));
    bat[1]();
    EXPECT_THAT(probe.snapshot(), ElementsAre("canh_may_chay", "cap_nhat"));
}

TEST_F(MoVo, WindowCreationFailureStopsTheHook) {
    app->fail_operation("create_window");
    auto r = mo_vo(*app, "", probe.luong());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("create_window"), std::string::npos);
    // Pumping gives any started thread a chance to record; the empty snapshot then proves none was
    // started.
    app->pump();
    EXPECT_TRUE(probe.snapshot().empty());  // no thread started
    // The start line is logged before the window is created, so it is there even on failure.
    EXPECT_THAT(dong_log(tmp.path()), ElementsAre(dong_mo_vo()));
}

// ------------------------------------------------------------------ main window look-ups

TEST(CuaSoChinh, LookupAndBringForward) {
    TempDir tmp;
    auto app = testhost::make_app(tmp.path());
    EXPECT_EQ(lay_cua_so_chinh(*app), nullptr);
    // With no main window, hien_cua_so_chinh does nothing, and nothing is journalled.
    hien_cua_so_chinh(*app);  // nothing to do
    EXPECT_TRUE(app->journal().empty());

    host::WindowSpec khac;
    khac.label = "cap-nhat";
    // A window under another label is never returned as the main one.
    ASSERT_TRUE(app->create_window(khac));
    EXPECT_EQ(lay_cua_so_chinh(*app), nullptr);

    host::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(app->create_window(spec));
    auto& w = dynamic_cast<testhost::TestWindow&>(*app->get_window("main"));
    // A main window without a webview is treated as absent.
    w.set_has_webview(false);
    EXPECT_EQ(lay_cua_so_chinh(*app), nullptr);
    w.set_has_webview(true);
    EXPECT_NE(lay_cua_so_chinh(*app), nullptr);

    app->clear_journal();
    // A failing unminimise does not stop the show and the focus that follow.
    app->fail_operation("main.unminimize");  // each result is ignored
    hien_cua_so_chinh(*app);
    EXPECT_THAT(app->journal(), ElementsAre("main.unminimize", "main.show", "main.set_focus"));
}

// ------------------------------------------------------------------ the whole start-up

class ChayVo : public ::testing::Test {
protected:
    void SetUp() override {
        // The migration reads the process environment: point it into the fixture.
        testhost::set_data_folders(moi_truong, (tmp / "data").string(), (tmp / "state").string());
        // The shell's data folder, named with the current identifier, where the migration moves
        // the old folder.
        platform.data_dir = tmp / "data" / cai_dat_build::kDinhDanh;
        // The threads end the run once both have started, with the restart
        // code, which passes without the close protocol.
        auto count = std::make_shared<std::atomic<int>>(0);
        auto ket_thuc = [count, this](std::shared_ptr<host::App> app) {
            // The atomic increment gives exactly one caller the value 2.
            if (++*count < 2) return;
            // The state as the running program first sees it; the exit's own
            // engine stop changes it afterwards.
            auto& th = app->state<TinhHinh>();
            // True only if every TinhHinh field still holds its initial value when both threads
            // have started.
            ban_dau = (th.so_ho_so_mo.load() == kSoHoSoKhongRo && !th.dung_canh_may_chay && !th.dang_thoat &&
                       !th.da_tat_may_chay && th.trang_thai_hoi_dong == 0 && th.ban_moi.empty() &&
                       !th.tien_trinh_may_chay);
            // The restart code ends the loop without the close protocol, and chay_vo returns it.
            app->exit(host::kRestartExitCode);
        };
        luong = {ket_thuc, ket_thuc};
    }
    void TearDown() override {
        // Clears the data folder override before restoring the environment that SetUp changed.
        dat_lai_thu_muc_du_lieu_ghi_de_cho_thu();
        moi_truong.restore();
    }

    testhost::ScopedEnv moi_truong;
    // Written on a host thread and read by the test, hence atomic.
    std::atomic<bool> ban_dau{false};
    TempDir tmp;
    testhost::TestPlatform platform;
    LuongNen luong;
};

TEST_F(ChayVo, FacilitiesStateHookAndLoop) {
    // An old folder to migrate, so the hook logs the migration line.
    viet(tmp / "data" / cai_dat_build::kDinhDanhCu / "cau-hinh.json", R"({"nut":"n","token":""})");

    EXPECT_EQ(chay_vo(platform, luong), host::kRestartExitCode);

    // The facilities must be registered in exactly this order.
    EXPECT_THAT(platform.init_order,
                ElementsAre("single-instance", "opener", "updater", "deep-link", "autostart", "notification"));
    // Autostart is registered with the same flag the hook looks for.
    EXPECT_THAT(platform.autostart_args, ElementsAre("--tu-khoi-dong"));
    ASSERT_TRUE(platform.second_launch_handler);

    auto& app = *platform.last_app;
    ASSERT_TRUE(app.try_state<TinhHinh>());
    EXPECT_TRUE(ban_dau.load());  // every field at its initial value

    const fs::path moi = tmp / "data" / cai_dat_build::kDinhDanh;
    EXPECT_THAT(dong_log(moi), ElementsAre(dong_mo_vo(),
                                           "doi ten " + (tmp / "data" / cai_dat_build::kDinhDanhCu).string() +
                                               " -> " + moi.string()));
    EXPECT_NE(app.get_window("main"), nullptr);
    // The guard keeps its lock in the folder the shell keeps its data in.
    ASSERT_TRUE(platform.instance_data_folder);
    // The guard's lock lives in the migrated folder, not the old one.
    EXPECT_EQ(platform.instance_data_folder(app), moi);

    // The second-launch callback hands the link to the registered deep-link
    // facility, which reports it to the pages, and brings window `main` forward.
    app.clear_journal();
    // Arguments and working directory of a second launch carrying a link.
    platform.second_launch_handler(app, {"/usr/bin/mirovanta", "mirovanta://x"}, "/tmp");
    EXPECT_THAT(app.journal(), ElementsAre("emit(lien-ket-sau)", "main.unminimize", "main.show", "main.set_focus"));
    ASSERT_FALSE(app.emitted().empty());
    // The link reaches the pages as a one-element JSON array.
    EXPECT_EQ(app.emitted().back().payload, host::Json::array({"mirovanta://x"}));
}

TEST_F(ChayVo, BuildFailureIsFatalWithItsMessage) {
    // Threadsafe style re-executes the test binary for the child, which matters because the run
    // starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform.fail_facility = "updater";
    // The process exits with code 1, and stderr must be exactly this line.
    EXPECT_EXIT(chay_vo(platform, luong), ::testing::ExitedWithCode(1),
                "^khong khoi dong duoc app: facility updater failed\n$");
}

TEST_F(ChayVo, SecondLaunchEndsWithCodeZeroBeforeTheHook) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Makes the platform report that another instance already holds the guard.
    platform.second_instance = true;
    const fs::path log = tmp / "data" / cai_dat_build::kDinhDanh / "logs" / "vo.log";
    EXPECT_EXIT(chay_vo(platform, luong), ::testing::ExitedWithCode(0), "");
    // No log file means the hook never wrote its start line.
    EXPECT_FALSE(fs::exists(log));  // no start line
}

}  // namespace
