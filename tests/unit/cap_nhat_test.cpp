// Self-update on the test host: the version rule, the script filter, the
// progress rule, the switch, the update window's settings, the start-up
// outcomes as one timeline table and the periodic check.
#include "src/cap_nhat/cap_nhat.hpp"

#include "platform/page_server.hpp"
#include "src/cap_nhat/cua_so_cap_nhat.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/dong_app.hpp"
#include "src/thu_muc_du_lieu.hpp"
#include "src/tinh_hinh.hpp"
#include "src/vo.hpp"
#include "test_host/scoped_env.hpp"
#include "test_host/test_host.hpp"
#include "test_host/test_updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The cases below name only the fields they set; GCC 12 still warns about the
// others, which take their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using testhost::TestUpdaterFacility;
using Check = TestUpdaterFacility::Check;
using Install = TestUpdaterFacility::Install;

// ------------------------------------------------------------------ pure rules

TEST(SoSanhBan, AnyDifferenceIsAnUpdate) {
    struct Case {
        const char* dang_chay;
        const char* moi;
        bool la_cap_nhat;
    };
    // Every difference between two well-formed versions counts as an update, including a lower
    // offer and build metadata alone. An offered string that fails the format (empty, a leading
    // "v", only two parts) never does, whatever the running version.
    const Case cases[] = {
        {"0.1.43", "0.1.44", true},
        {"0.1.43", "0.1.42", true},  // lower: the endpoint decides
        {"0.1.43", "0.2.43", true},
        {"0.1.43", "1.1.43", true},
        {"0.1.43", "0.1.43", false},
        {"0.1.43", "0.1.43-rc.1", true},
        {"0.1.43-rc.1", "0.1.43-rc.1", false},
        {"0.1.43-rc.1", "0.1.43-rc.2", true},
        {"0.1.43", "0.1.43+b7", true},  // build metadata counts
        {"0.1.43+b7", "0.1.43", true},
        {"0.1.43+b7", "0.1.43+b8", true},
        {"0.1.43+b7", "0.1.43+b7", false},
        {"0.1.43-rc.1+b7", "0.1.43-rc.1+b7", false},
        {"0.1.43", "", false},  // not a version: never an update
        {"0.1.43", "v0.1.44", false},
        {"0.1.43", "0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dang_chay) + " / " + c.moi);
        // Only the release's version matters to the comparator; the address and signature are
        // placeholders.
        EXPECT_EQ(so_sanh_ban(c.dang_chay, host::UpdateRelease{c.moi, "https://x", "s"}), c.la_cap_nhat);
    }
}

TEST(LocChuoiBan, KeepsOnlyLettersDigitsDashAndDot) {
    // Each input is paired with its filtered output: "1.2.3+b7" loses its plus to give "1.2.3b7".
    // The NUL case is built with an explicit length of 3 so the byte stays in the string, and the
    // tag case keeps only its letters.
    const std::pair<std::string, std::string> cases[] = {
        {"0.1.43", "0.1.43"},
        {"1.2.3+b7", "1.2.3b7"},
        {"1.2.3-rc.1", "1.2.3-rc.1"},
        {"1.2'3\\4\"5", "1.2345"},
        {"a b\tc\nd", "abcd"},
        {"1.2.3\xc3\xa9\xe2\x80\x94x", "1.2.3x"},  // non-ASCII dropped whole
        {std::string("1\0" "2", 3), "12"},
        {"", ""},
        {"</script><b>", "scriptb"},
    };
    for (const auto& [vao, ra] : cases) EXPECT_EQ(loc_chuoi_ban(vao), ra) << vao;
    // The start script puts both filtered versions in single-quoted literals. The quote,
    // semicolons, spaces, parentheses and backslash of the second call are all dropped, so they
    // cannot end the literal.
    EXPECT_EQ(kich_ban_dau_cap_nhat("0.1.43", "0.1.44"), "window.__CN = { hien: '0.1.43', moi: '0.1.44' };");
    EXPECT_EQ(kich_ban_dau_cap_nhat("0.1.43", "0.1.44'; alert(1); '\\"),
              "window.__CN = { hien: '0.1.43', moi: '0.1.44alert1' };");
}

TEST(TienDoTai, ProgressCallsOnlyWhenThePercentageChanges) {
    // A case feeds pieces to one progress tracker and lists the expected calls as (percent, bytes
    // received so far) pairs.
    struct Case {
        const char* ten;
        std::vector<std::uint64_t> manh;
        std::optional<std::uint64_t> kich_thuoc;
        std::vector<std::pair<std::int64_t, std::uint64_t>> goi;
    };
    // 500 one-byte pieces of 500: the first byte reports 0 %, then each new percent lands on every
    // fifth byte, p × 5, giving 101 calls.
    std::vector<std::pair<std::int64_t, std::uint64_t>> tung_byte = {{0, 1}};
    for (std::int64_t p = 1; p <= 100; ++p) tung_byte.emplace_back(p, static_cast<std::uint64_t>(p) * 5);
    // Ten 50-byte pieces of 500: 10 % at 50 bytes, up to 100 % at 500.
    std::vector<std::pair<std::int64_t, std::uint64_t>> muoi;
    for (std::uint64_t i = 1; i <= 10; ++i) muoi.emplace_back(static_cast<std::int64_t>(i * 10), i * 50);
    // With a size of 0 or none, nothing is reported. Past the stated size the percentage stops at
    // 100: 400 of 500 gives 80, 800 gives 100, and 1200 repeats 100, so it is not reported. An
    // empty first piece still reports 0 % once. One byte of the largest size stays at 0 %, so the
    // second byte adds nothing.
    const std::vector<Case> cases = {
        {"10 x 50 of 500", std::vector<std::uint64_t>(10, 50), 500, muoi},
        {"500 x 1 of 500", std::vector<std::uint64_t>(500, 1), 500, tung_byte},
        {"size 0", {100, 100}, 0, {}},
        {"no size", {100, 100, 100}, std::nullopt, {}},
        {"more than stated", {400, 400, 400}, 500, {{80, 400}, {100, 800}}},
        {"an empty piece first", {0, 250}, 500, {{0, 0}, {50, 250}}},
        {"a huge stated size", {1, 1}, std::numeric_limits<std::uint64_t>::max(), {{0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ten);
        // A fresh tracker per case, since it keeps the running total and the last percentage
        // reported.
        TienDoTai tien_do;
        std::vector<std::string> goi;
        // Only pieces that change the percentage yield a script.
        for (auto m : c.manh)
            if (auto js = tien_do.nhan(m, c.kich_thuoc)) goi.push_back(*js);
        std::vector<std::string> mong;
        for (auto [p, da] : c.goi) mong.push_back(kich_ban_tien_do(p, da));
        EXPECT_EQ(goi, mong);
    }
    EXPECT_EQ(kich_ban_tien_do(42, 12345), "window.cnTienDo && window.cnTienDo(42, 12345)");
    // Checks the per-byte table itself: one 0 % entry plus 100.
    EXPECT_EQ(tung_byte.size(), 101u);
}

TEST(BoQuaCapNhat, PresentWithValidTextSkips) {
    struct Case {
        std::optional<std::string> gia_tri;
        bool bo_qua;
    };
    // A present value skips, even when it is empty or non-ASCII text. An absent variable does not
    // skip, and neither does either of the two byte sequences that are not valid text.
    const Case cases[] = {{std::nullopt, false}, {"", true}, {"1", true}, {"không", true}, {"\xff", false},
                          {"\xed\xa0\x80", false}};
    for (const auto& c : cases) {
        // A map-backed environment per case, so only the variable under test is set.
        os::MapEnvironment env;
        if (c.gia_tri) env.set(kBienKhongCapNhat, *c.gia_tri);
        EXPECT_EQ(bo_qua_cap_nhat(env), c.bo_qua) << c.gia_tri.value_or("(absent)");
    }
}

// ------------------------------------------------------------------ the update window

TEST(CuaSoCapNhat, SettingsPageAndNoGrant) {
    testhost::TempDir thu_muc;
    auto app = testhost::make_app(thu_muc.path());
    // The offered "1.2.3+b'7" reaches the start script filtered to "1.2.3b7", as the assertion
    // below expects.
    const auto spec = dac_ta_cua_so_cap_nhat(*app, "0.1.43", "1.2.3+b'7");
    EXPECT_EQ(spec.label, "cap-nhat");
    EXPECT_EQ(spec.page, "cap-nhat.html");
    EXPECT_EQ(spec.title, "Mirovanta");
    EXPECT_EQ(spec.width, 460);
    EXPECT_EQ(spec.height, 250);
    EXPECT_FALSE(spec.resizable);
    EXPECT_FALSE(spec.minimizable);
    EXPECT_FALSE(spec.maximizable);
    EXPECT_TRUE(spec.center);
    EXPECT_TRUE(spec.visible);
    EXPECT_FALSE(spec.min_size.has_value());
    EXPECT_THAT(spec.start_scripts, ::testing::ElementsAre("window.__CN = { hien: '0.1.43', moi: '1.2.3b7' };"));

    // The page is in the embedded table, with its hooks.
    auto trang = app->context().pages("/cap-nhat.html");
    ASSERT_TRUE(trang.has_value());
    EXPECT_NE(trang->find("window.cnTienDo = function (pt, da)"), std::string::npos);

    // Its page may call no command; window main's page may.
    app->set_handlers(nullptr, nullptr, [](host::App&, const host::Invocation&) -> host::CommandResult {
        return host::Json("da chay");
    });
    // Every call uses the same local page address; only the window label decides. Window cap-nhat
    // is refused both tin_vo and cap_nhat_xem, while window main gets tin_vo.
    const std::string dia_chi = std::string(host::kLocalPageScheme) + "://" + host::kLocalPageHost + "/cap-nhat.html";
    EXPECT_FALSE(app->call_from_page({"cap-nhat", "cap-nhat", dia_chi}, "tin_vo", host::Json::object()).has_value());
    EXPECT_FALSE(
        app->call_from_page({"cap-nhat", "cap-nhat", dia_chi}, "cap_nhat_xem", host::Json::object()).has_value());
    EXPECT_TRUE(app->call_from_page({"main", "main", dia_chi}, "tin_vo", host::Json::object()).has_value());
}

// ------------------------------------------------------------------ the update thread on the test host

// The program's clock for the update thread. Every sleep first lets the loop
// run what the thread posted before it (so the journal shows each wait in its
// place), then is journaled as "ngu(<ms>)" and advances the time. The
// periodic 3 h sleep blocks until the test lets one turn go.
class DongHoCapNhat final : public os::Clock {
public:
    explicit DongHoCapNhat(testhost::TestApp& app) : app_(app) {}

    std::chrono::steady_clock::time_point steady_now() override {
        std::lock_guard lock(mutex_);
        // Steady time starts at zero and moves only inside sleep_for.
        return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_));
    }
    std::chrono::system_clock::time_point system_now() override {
        std::lock_guard lock(mutex_);
        // The wall clock is a fixed base plus the same elapsed time.
        return std::chrono::system_clock::time_point(
            std::chrono::seconds(1'700'000'000) + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_));
    }

    void sleep_for(std::chrono::nanoseconds d) override {
        // From the update thread, an empty task is run on the main thread and waited for.
        // Everything the thread posted earlier runs first, so those journal entries come before
        // this sleep's.
        if (!app_.on_main_thread()) (void)app_.run_on_main_and_wait([] {});
        (void)app_.note("ngu(" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
                        "ms)");
        std::unique_lock lock(mutex_);
        // Sleeps of at least kChuKyKiem block until tha_mot() gives a token; the shorter waits in
        // these timelines pass straight through. cho_ lets dang_cho() see a blocked sleep.
        if (d >= kChuKyKiem) {
            ++cho_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return tha_ > 0; });
            --tha_;
            --cho_;
        }
        // Time moves by the whole duration only after the sleep is let go, and waiters are woken
        // for the change.
        now_ += d;
        changed_.notify_all();
    }

    // Periodic sleeps now waiting.
    bool dang_cho() {
        std::lock_guard lock(mutex_);
        return cho_ > 0;
    }
    // A token given before a periodic sleep begins is kept, so that sleep passes at once.
    void tha_mot() {
        std::lock_guard lock(mutex_);
        ++tha_;
        changed_.notify_all();
    }

private:
    testhost::TestApp& app_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::nanoseconds now_{0};
    int cho_ = 0;
    int tha_ = 0;
};

// The switch in the process environment, for one scope.
struct BienKhongCapNhat {
    // Set means present with an empty value, which BoQuaCapNhat shows is already a skip; unset
    // means absent.
    explicit BienKhongCapNhat(bool dat) : bien(kBienKhongCapNhat, dat ? std::optional<std::string>("") : std::nullopt) {}
    testhost::ScopedEnv bien;
};

// One program on the test host: its state, window `main`, the updater double
// and the update thread, with the program's clock in the test's hand.
struct VoCapNhat {
    // Members are built in this order: the folder before the app, the app before the clock that
    // journals through it, and the clock before it is installed as the program's clock.
    testhost::TempDir thu_muc;
    std::shared_ptr<testhost::TestApp> app = testhost::make_app(thu_muc.path());
    DongHoCapNhat dong_ho{*app};
    testhost::ScopedClock dung_dong_ho{dong_ho};
    std::shared_ptr<TinhHinh> tinh_hinh = std::make_shared<TinhHinh>();
    std::shared_ptr<TestUpdaterFacility> cap_nhat = std::make_shared<TestUpdaterFacility>();
    std::thread luong;
    // Set by the thread as it finishes, whether it returned or the install threw.
    std::atomic<bool> xong{false};
    std::optional<int> ket_thuc;  // the install ended the process with this code
    std::optional<std::string> dau_luc_cai;  // the marker when the installer was started
    std::mutex khoa_dau_;
    std::optional<std::string> dau_da_thay_;  // the marker as the timeline last showed it

    explicit VoCapNhat(bool co_bo_cap_nhat = true) {
        // The marker's writes and removals in the timeline, where the update
        // thread made them among its posts.
        app->set_post_observer([this, tep = tep_dau()]() -> std::optional<std::string> {
            const auto doc = os::read_file(tep);
            const std::optional<std::string> bay_gio = doc ? std::optional<std::string>(*doc) : std::nullopt;
            std::lock_guard khoa(khoa_dau_);
            if (bay_gio == dau_da_thay_) return std::nullopt;
            dau_da_thay_ = bay_gio;
            return bay_gio ? "vua-cap-nhat.txt=" + *bay_gio : std::string("vua-cap-nhat.txt removed");
        });
        app->manage(tinh_hinh);
        // Without it the flow has no updater: the "no updater facility" case.
        if (co_bo_cap_nhat) app->manage<host::UpdaterFacility>(cap_nhat);
        // The comparator compares offers against the app's own version, which the cases expect to
        // be 0.1.43.
        cap_nhat->set_running_version(app->context().version);
        // Reads the marker at the moment install is called, to show it was written before the
        // installer started.
        cap_nhat->on_install([this] {
            if (auto doc = os::read_file(tep_dau())) dau_luc_cai = *doc;
        });
        // Window events as the program has them; no run-event handler, so a
        // restart's exit request stops nothing.
        app->set_handlers(xu_ly_su_kien_cua_so, nullptr, nullptr);
        // Window main exists so hide and show reach the journal. Clearing the journal then makes
        // the timeline start with the update thread.
        EXPECT_TRUE(app->create_window(dac_ta_cua_so_chinh(*app)).has_value());
        app->clear_journal();
        // Cleared by every launch attempt: the sign of the first engine launch.
        tinh_hinh->da_tat_may_chay.store(true);
    }

    ~VoCapNhat() {
        // Removed first, so teardown's file changes are not journaled and the observer, which
        // captures this, is no longer run.
        app->set_post_observer(nullptr);
        // The periodic loop lets go once the program is exiting.
        tinh_hinh->dang_thoat.store(true);
        // Up to four tokens, each followed by 2 s of pumping, so the thread sees dang_thoat at its
        // wake and finishes.
        for (int i = 0; i < 4 && !xong; ++i) {
            dong_ho.tha_mot();
            app->pump_until([&] { return xong.load(); }, 2000ms);
        }
        if (luong.joinable()) luong.join();
    }

    fs::path tep_dau() const { return lay_tep_vua_cap_nhat(*app); }

    void bat_dau() {
        // The thread gets the app's handle. ProcessEnded stands for the process exiting, so its
        // code is kept instead of letting the exception escape.
        luong = std::thread([this, handle = app->handle()] {
            try {
                luong_cap_nhat(handle);
            } catch (const testhost::ProcessEnded& e) {
                ket_thuc = e.code;
            }
            xong = true;
        });
    }

    // Pumps the loop until the thread ended or waits in its periodic sleep.
    bool cho_yen() {
        // False if neither happens within 10 s.
        return app->pump_until([&] { return xong.load() || dong_ho.dang_cho(); }, 10000ms);
    }

    bool da_bat_may_chay() const { return !tinh_hinh->da_tat_may_chay.load(); }

    // The journal with each script run in the update window in its place.
    std::vector<std::string> dong_thoi_gian() {
        // Each "cap-nhat.eval" entry becomes the next script the last cap-nhat window evaluated,
        // in order. "js: ?" marks an eval with no script left to show.
        std::vector<std::string> ra;
        auto cua_so = app->last_window("cap-nhat");
        std::size_t k = 0;
        for (const auto& e : app->journal()) {
            if (e == "cap-nhat.eval") {
                ra.push_back(cua_so && k < cua_so->evaluated.size() ? "js: " + cua_so->evaluated[k++] : "js: ?");
            } else {
                ra.push_back(e);
            }
        }
        return ra;
    }
};

// Progress scripts as timeline entries: {50, 250} gives "js: " followed by the script for 50 % at
// 250 bytes.
std::vector<std::string> js_tien_do(std::vector<std::pair<std::int64_t, std::uint64_t>> goi) {
    std::vector<std::string> ra;
    for (auto [p, da] : goi) ra.push_back("js: " + kich_ban_tien_do(p, da));
    return ra;
}

// Concatenates the parts in order.
std::vector<std::string> noi(std::initializer_list<std::vector<std::string>> phan) {
    std::vector<std::string> ra;
    for (const auto& p : phan) ra.insert(ra.end(), p.begin(), p.end());
    return ra;
}

TEST(CapNhatLucMo, StartUpOutcomes) {
    // Outcomes: the program keeps running, the install ended the process with 0, or the program
    // restarts.
    enum class Ket { chay_tiep, ket_thuc_0, khoi_dong_lai };
    // Inputs: the switch, whether the facility is managed, the scripted checks, build time-outs
    // that fail, a failing window creation, a close during the download, the download and the
    // install. Then come the expected calls, timeline, start script, marker and outcome.
    struct Case {
        const char* ten;
        bool tat = false;
        bool co_bo_cap_nhat = true;
        std::vector<Check> kiem;
        std::vector<std::chrono::seconds> hong_lap;
        bool khong_cua_so = false;
        bool dong_khi_tai = false;
        TestUpdaterFacility::Download tai{};
        Install cai = Install::fails;
        // what is expected
        std::vector<std::string> goi;         // the updater's calls
        std::vector<std::string> dong;        // the timeline
        std::optional<std::string> kich_ban_dau;  // the update window's start script
        std::optional<std::string> dau_luc_cai;   // the marker when the installer started
        bool con_dau = false;                 // the marker is there at the end
        Ket ket = Ket::chay_tiep;
    };
    const std::string moi = "0.1.44";
    const std::vector<std::string> kiem_nhanh = {"build(15s)", "check(15s)"};
    // A download happens only after two checks, a quick one at 15 s and a second at 600 s; goi_tai
    // and goi_cai extend that list.
    const std::vector<std::string> kiem_hai = {"build(15s)", "check(15s)", "build(600s)", "check(600s)"};
    auto goi_tai = [&](const std::string& v) { return noi({kiem_hai, {"download(" + v + ")"}}); };
    auto goi_cai = [&](const std::string& v) { return noi({goi_tai(v), {"install(" + v + ")"}}); };
    const std::vector<std::string> mo = {"main.hide", "create_window(cap-nhat)"};
    const std::vector<std::string> dinh_ky = {"ngu(10800000ms)"};
    // The failure report: the error script, a 3 s wait, the update window closed, then main shown
    // and focused again.
    const std::vector<std::string> bao_loi = {"js: " + std::string(kJsLoi), "ngu(3000ms)", "cap-nhat.close",
                                              "cap-nhat.destroyed", "main.show", "main.set_focus"};
    // The step hook, then the marker, then the wait before the install.
    auto cai = [](const std::string& v) {
        return std::vector<std::string>{"js: " + std::string(kJsBuocCai), "vua-cap-nhat.txt=" + v, "ngu(1500ms)"};
    };
    // A failed install takes the marker away before the failure report.
    const std::vector<std::string> bo_dau = {"vua-cap-nhat.txt removed"};
    // Two 250-byte pieces of 500, reported as 50 % at 250 and 100 % at 500.
    const TestUpdaterFacility::Download hai_manh{{250, 250}, 500, std::nullopt, std::nullopt};
    const auto tien_do_hai = js_tien_do({{50, 250}, {100, 500}});
    const std::string dau_moi = kich_ban_dau_cap_nhat("0.1.43", moi);

    // Where the program goes on running, the timeline ends in the periodic 3 h sleep. Where the
    // install ends the process or restarts, it never gets there. Where the flow fails before the
    // install, no marker entry appears at all.
    const std::vector<Case> cases = {
        {.ten = "switch set", .tat = true, .kiem = {Check::offer(moi)}, .goi = {}, .dong = dinh_ky},
        {.ten = "no updater facility", .co_bo_cap_nhat = false, .goi = {}, .dong = dinh_ky},
        {.ten = "nothing offered", .kiem = {Check::nothing()}, .goi = kiem_nhanh, .dong = dinh_ky},
        {.ten = "same version", .kiem = {Check::offer("0.1.43")}, .goi = kiem_nhanh, .dong = dinh_ky},
        {.ten = "quick check fails", .kiem = {Check::fail()}, .goi = kiem_nhanh, .dong = dinh_ky},
        {.ten = "quick updater not built", .kiem = {Check::offer(moi)}, .hong_lap = {15s}, .goi = {"build(15s)"},
         .dong = dinh_ky},
        {.ten = "second updater not built", .kiem = {Check::offer(moi)}, .hong_lap = {600s},
         .goi = {"build(15s)", "check(15s)", "build(600s)"}, .dong = dinh_ky},
        {.ten = "second check fails", .kiem = {Check::offer(moi), Check::fail()}, .goi = kiem_hai, .dong = dinh_ky},
        {.ten = "second check finds nothing", .kiem = {Check::offer(moi), Check::nothing()}, .goi = kiem_hai,
         .dong = dinh_ky},
        {.ten = "second check offers another version: that one is installed",
         .kiem = {Check::offer(moi), Check::offer("0.1.45")}, .tai = hai_manh, .cai = Install::ends_process,
         .goi = goi_cai("0.1.45"), .dong = noi({mo, tien_do_hai, cai("0.1.45")}),
         .kich_ban_dau = kich_ban_dau_cap_nhat("0.1.43", "0.1.45"), .dau_luc_cai = "0.1.45", .con_dau = true,
         .ket = Ket::ket_thuc_0},
        {.ten = "a lower version is installed", .kiem = {Check::offer("0.1.42"), Check::offer("0.1.42")},
         .tai = hai_manh, .cai = Install::ends_process, .goi = goi_cai("0.1.42"), .dong = noi({mo, tien_do_hai, cai("0.1.42")}),
         .dau_luc_cai = "0.1.42", .con_dau = true, .ket = Ket::ket_thuc_0},
        {.ten = "build metadata alone is an update",
         .kiem = {Check::offer("0.1.43+b7"), Check::offer("0.1.43+b7")}, .tai = hai_manh,
         .cai = Install::ends_process, .goi = goi_cai("0.1.43+b7"), .dong = noi({mo, tien_do_hai, cai("0.1.43+b7")}),
         .kich_ban_dau = kich_ban_dau_cap_nhat("0.1.43", "0.1.43b7"), .dau_luc_cai = "0.1.43+b7", .con_dau = true,
         .ket = Ket::ket_thuc_0},
        {.ten = "the install ends the process", .kiem = {Check::offer(moi), Check::offer(moi)}, .tai = hai_manh,
         .cai = Install::ends_process, .goi = goi_cai(moi), .dong = noi({mo, tien_do_hai, cai(moi)}),
         .kich_ban_dau = dau_moi, .dau_luc_cai = moi, .con_dau = true, .ket = Ket::ket_thuc_0},
        {.ten = "the install returns success: restart", .kiem = {Check::offer(moi), Check::offer(moi)},
         .tai = hai_manh, .cai = Install::returns_success, .goi = goi_cai(moi),
         .dong = noi({mo, tien_do_hai, cai(moi), {"js: " + std::string(kJsBuocMoLai), "ngu(900ms)", "restart"}}),
         .dau_luc_cai = moi, .con_dau = true, .ket = Ket::khoi_dong_lai},
        {.ten = "the installer cannot start", .kiem = {Check::offer(moi), Check::offer(moi)}, .tai = hai_manh,
         .cai = Install::fails, .goi = goi_cai(moi), .dong = noi({mo, tien_do_hai, cai(moi), bo_dau, bao_loi, dinh_ky}),
         .dau_luc_cai = moi},
        {.ten = "download fails on its status, before any piece",
         .kiem = {Check::offer(moi), Check::offer(moi)}, .tai = {{}, 500, "HTTP 404", std::nullopt},
         .goi = goi_tai(moi), .dong = noi({mo, bao_loi, dinh_ky})},
        {.ten = "download fails on a transfer error", .kiem = {Check::offer(moi), Check::offer(moi)},
         .tai = {{250}, 500, "transfer: connection reset", std::nullopt}, .goi = goi_tai(moi),
         .dong = noi({mo, js_tien_do({{50, 250}}), bao_loi, dinh_ky})},
        {.ten = "download fails on its time-out, without a stated size",
         .kiem = {Check::offer(moi), Check::offer(moi)}, .tai = {{250, 250}, std::nullopt, "time-out", std::nullopt},
         .goi = goi_tai(moi), .dong = noi({mo, bao_loi, dinh_ky})},
        {.ten = "download fails on its signature, a stated size of 0",
         .kiem = {Check::offer(moi), Check::offer(moi)}, .tai = {{250, 250}, 0, "signature", std::nullopt},
         .goi = goi_tai(moi), .dong = noi({mo, bao_loi, dinh_ky})},
        {.ten = "download fails on its signature after every piece",
         .kiem = {Check::offer(moi), Check::offer(moi)}, .tai = {{250, 250}, 500, "signature", std::nullopt},
         .goi = goi_tai(moi), .dong = noi({mo, tien_do_hai, bao_loi, dinh_ky})},
        {.ten = "update window not built: main stays hidden until the report",
         .kiem = {Check::offer(moi), Check::offer(moi)}, .khong_cua_so = true, .tai = hai_manh,
         .cai = Install::fails, .goi = goi_cai(moi),
         .dong = {"main.hide", "create_window(cap-nhat)", "vua-cap-nhat.txt=" + moi, "ngu(1500ms)",
                  "vua-cap-nhat.txt removed", "ngu(3000ms)", "main.show", "main.set_focus", "ngu(10800000ms)"},
         .dau_luc_cai = moi},
        {.ten = "the user closes the update window during the download",
         .kiem = {Check::offer(moi), Check::offer(moi)}, .dong_khi_tai = true,
         .tai = {{250, 250}, 500, std::nullopt, 1}, .cai = Install::fails, .goi = goi_cai(moi),
         .dong = noi({mo, js_tien_do({{50, 250}}),
                      {"cap-nhat.close", "cap-nhat.destroyed", "vua-cap-nhat.txt=" + moi, "ngu(1500ms)",
                       "vua-cap-nhat.txt removed", "ngu(3000ms)", "main.show", "main.set_focus",
                       "ngu(10800000ms)"}}),
         .dau_luc_cai = moi},
    };

    // Each case gets its own switch and program. The script is set before bat_dau, since the
    // thread starts checking at once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ten);
        BienKhongCapNhat bien(c.tat);
        VoCapNhat vo(c.co_bo_cap_nhat);
        vo.cap_nhat->script_checks(c.kiem);
        for (auto s : c.hong_lap) vo.cap_nhat->fail_build(s);
        vo.cap_nhat->script_download(c.tai);
        vo.cap_nhat->script_install(c.cai);
        // Window creation fails, so the timeline has create_window but no scripts, yet the install
        // still runs.
        if (c.khong_cua_so) vo.app->fail_operation("create_window");

        vo.bat_dau();
        if (c.dong_khi_tai) {
            // The download holds after its first piece (hold_after 1). The loop is pumped so the
            // 50 % script lands before the close. The release then lets the second piece and the
            // install run, with no further script since the window is gone.
            ASSERT_TRUE(vo.app->pump_until([&] { return vo.cap_nhat->download_held(); }));
            vo.app->pump();  // what the thread posted before it was held
            auto cua_so = vo.app->get_window("cap-nhat");
            ASSERT_NE(cua_so, nullptr);
            ASSERT_TRUE(cua_so->close().has_value());
            vo.cap_nhat->release_download();
        }
        // Every case ends one of these two ways within 10 s.
        ASSERT_TRUE(vo.cho_yen());

        EXPECT_EQ(vo.cap_nhat->calls(), c.goi);
        EXPECT_EQ(vo.dong_thoi_gian(), c.dong);
        if (c.kich_ban_dau) {
            auto cua_so = vo.app->last_window("cap-nhat");
            ASSERT_NE(cua_so, nullptr);
            EXPECT_THAT(cua_so->spec().start_scripts, ::testing::ElementsAre(*c.kich_ban_dau));
        }
        EXPECT_EQ(vo.dau_luc_cai, c.dau_luc_cai);
        // The marker is left only when the installer ran and the process ended or restarts; then
        // it holds the installed version.
        auto dau = os::read_file(vo.tep_dau());
        EXPECT_EQ(dau.has_value(), c.con_dau);
        if (dau && c.dau_luc_cai) {
            EXPECT_EQ(*dau, *c.dau_luc_cai);
        }
        // The flow writes no log line and emits nothing.
        EXPECT_FALSE(fs::exists(vo.thu_muc / "logs"));
        EXPECT_THAT(vo.app->emitted(), ::testing::IsEmpty());

        // Running on: the engine was launched and the thread still waits. Ended: no launch, no
        // restart, and main stays hidden. Restart: one restart call and no launch.
        switch (c.ket) {
        case Ket::chay_tiep:
            EXPECT_TRUE(vo.da_bat_may_chay());
            EXPECT_FALSE(vo.xong.load());
            EXPECT_EQ(vo.app->exit_code(), std::nullopt);
            break;
        case Ket::ket_thuc_0:
            EXPECT_TRUE(vo.xong.load());
            EXPECT_EQ(vo.ket_thuc, std::optional<int>(0));
            EXPECT_FALSE(vo.da_bat_may_chay());
            EXPECT_EQ(vo.app->restart_calls(), 0);
            // Window main stays hidden as the process ends.
            EXPECT_FALSE(vo.app->last_window("main")->visible);
            break;
        case Ket::khoi_dong_lai:
            EXPECT_TRUE(vo.xong.load());
            EXPECT_EQ(vo.ket_thuc, std::nullopt);
            EXPECT_FALSE(vo.da_bat_may_chay());
            EXPECT_EQ(vo.app->restart_calls(), 1);
            // The exit request posted by the restart runs on this pump and sets the restart exit
            // code.
            vo.app->pump();
            EXPECT_EQ(vo.app->exit_code(), std::optional<int>(host::kRestartExitCode));
            break;
        }
    }
}

TEST(KiemCapNhat, PeriodicCheckStoresAndAnnouncesEveryFind) {
    struct Case {
        const char* ten;
        std::vector<Check> kiem;
        std::vector<std::string> ban_moi;  // after each turn
        std::vector<std::size_t> so_su_kien;
    };
    // Each find that differs from the running version is stored in ban_moi and announced as
    // "cap-nhat-san" with it, even when repeated. A failure or nothing keeps the stored version
    // and sends nothing.
    const std::vector<Case> cases = {
        {"three finds of the same version give three events",
         {Check::offer("0.1.44"), Check::offer("0.1.44"), Check::offer("0.1.44")},
         {"0.1.44", "0.1.44", "0.1.44"},
         {1, 2, 3}},
        {"a find, then a failure, keeps the version and sends nothing",
         {Check::offer("0.1.45"), Check::fail(), Check::nothing()},
         {"0.1.45", "0.1.45", "0.1.45"},
         {1, 1, 1}},
        {"a lower version is announced; the same as running is not",
         {Check::offer("0.1.43"), Check::offer("0.1.42"), Check::offer("0.1.46")},
         {"", "0.1.42", "0.1.46"},
         {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ten);
        // The switch only skips the start-up self-update.
        BienKhongCapNhat bien(true);
        VoCapNhat vo;
        vo.cap_nhat->script_checks(c.kiem);
        vo.bat_dau();
        ASSERT_TRUE(vo.cho_yen());
        EXPECT_TRUE(vo.da_bat_may_chay());
        EXPECT_THAT(vo.cap_nhat->calls(), ::testing::IsEmpty());
        // Each turn lets one periodic sleep go and waits for its build and check pair (two calls
        // per turn). It then waits for the next sleep before reading the stored version under its
        // lock.
        for (std::size_t lan = 0; lan < c.ban_moi.size(); ++lan) {
            SCOPED_TRACE(lan);
            vo.dong_ho.tha_mot();
            ASSERT_TRUE(vo.app->pump_until([&] { return vo.cap_nhat->calls().size() == 2 * (lan + 1); }));
            ASSERT_TRUE(vo.app->pump_until([&] { return vo.dong_ho.dang_cho(); }));
            {
                std::lock_guard khoa(vo.tinh_hinh->khoa_ban_moi);
                EXPECT_EQ(vo.tinh_hinh->ban_moi, c.ban_moi[lan]);
            }
            const auto su_kien = vo.app->emitted();
            // emitted() accumulates, so the counts per turn are running totals, e.g. 1, 2, 3.
            ASSERT_EQ(su_kien.size(), c.so_su_kien[lan]);
            for (const auto& e : su_kien) EXPECT_EQ(e.name, "cap-nhat-san");
            if (!su_kien.empty()) {
                EXPECT_EQ(su_kien.back().payload, host::Json(c.ban_moi[lan]));
            }
        }
        // Every turn is a 15 s check after a 3 h sleep; no window is touched.
        std::vector<std::string> goi;
        // Only the 15 s pair per turn: the periodic check never makes the 600 s second check.
        for (std::size_t i = 0; i < c.ban_moi.size(); ++i) goi.insert(goi.end(), {"build(15s)", "check(15s)"});
        EXPECT_EQ(vo.cap_nhat->calls(), goi);
        // The timeline holds only periodic sleeps and emits.
        for (const auto& e : vo.dong_thoi_gian()) EXPECT_TRUE(e == "ngu(10800000ms)" || e.rfind("emit(", 0) == 0) << e;
    }
}

}  // namespace
