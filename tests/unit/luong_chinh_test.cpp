// The door to the main thread on the test host: the call that waits for its
// answer, and the rule that windows and the tray belong to the loop's thread.
#include "test_host/test_host.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testhost::TestApp;

host::WindowSpec cua_so(const std::string& nhan) {
    host::WindowSpec spec;
    spec.label = nhan;
    spec.page = "index.html";
    return spec;
}

TEST(LuongChinh, WaitingCallRunsOnTheLoopAndAnswers) {
    testhost::TempDir thu_muc;
    auto app = testhost::make_app(thu_muc.path());
    auto tra_loi = std::async(std::launch::async, [&] {
        return app->call_on_main([&]() -> std::optional<std::string> {
            if (!app->on_main_thread()) return std::nullopt;
            auto tao = app->create_window(cua_so("cap-nhat"));
            if (!tao) return std::nullopt;
            return (*tao)->label();
        });
    });
    // Nothing runs until the loop turns.
    EXPECT_EQ(tra_loi.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(app->pump_until([&] { return tra_loi.wait_for(0s) == std::future_status::ready; }));
    auto ket_qua = tra_loi.get();
    ASSERT_TRUE(ket_qua.has_value()) << ket_qua.error();
    EXPECT_EQ(*ket_qua, std::optional<std::string>("cap-nhat"));
    EXPECT_NE(app->get_window("cap-nhat"), nullptr);
}

TEST(LuongChinh, WaitingCallIsAnErrorNeverAHang) {
    testhost::TempDir thu_muc;
    auto app = testhost::make_app(thu_muc.path());

    // On the main thread it would wait for itself.
    bool chay = false;
    EXPECT_FALSE(app->run_on_main_and_wait([&] { chay = true; }).has_value());
    app->pump();
    EXPECT_FALSE(chay);

    // Queued, then the loop ends before it turns: the task is dropped unrun.
    auto dang_cho = std::async(std::launch::async, [&] { return app->run_on_main_and_wait([&] { chay = true; }); });
    EXPECT_EQ(dang_cho.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(app->request_exit(0));
    ASSERT_EQ(dang_cho.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(dang_cho.get().has_value());
    EXPECT_FALSE(chay);

    // After the end the loop takes nothing.
    auto sau = std::async(std::launch::async, [&] { return app->call_on_main([] { return 1; }); });
    ASSERT_EQ(sau.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sau.get().has_value());
}

// The statements of a failure expectation may only use static objects.
std::shared_ptr<TestApp>& app_chung() {
    static std::shared_ptr<TestApp> app;
    return app;
}

void tu_luong_khac(const std::function<void(TestApp&)>& viec) {
    std::thread([&] { viec(*app_chung()); }).join();
}

TEST(LuongChinh, WindowsAndTrayOffTheLoopFailTheTest) {
    testhost::TempDir thu_muc;
    app_chung() = testhost::make_app(thu_muc.path());
    ASSERT_TRUE(app_chung()->create_window(cua_so("main")).has_value());
    auto main = app_chung()->get_window("main");

    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(tu_luong_khac([](TestApp& a) { (void)a.get_window("main"); }),
                                           "get_window(main) called off the main thread");
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        tu_luong_khac([](TestApp& a) { (void)a.create_window(cua_so("khac")); }),
        "create_window(khac) called off the main thread");
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(tu_luong_khac([](TestApp& a) { (void)a.monitors(); }),
                                           "monitors called off the main thread");
    static std::shared_ptr<host::Window> giu;
    giu = main;
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(tu_luong_khac([](TestApp&) { (void)giu->hide(); }),
                                           "main.hide called off the main thread");
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(tu_luong_khac([](TestApp& a) {
                                               host::TrayIconSpec spec;
                                               spec.id = "k";
                                               (void)a.tray().create(std::move(spec));
                                           }),
                                           "tray.create(k) called off the main thread");
    giu.reset();
    // Refused, not done.
    EXPECT_EQ(app_chung()->get_window("khac"), nullptr);
    EXPECT_TRUE(main->is_visible().value());
    EXPECT_EQ(app_chung()->tray().find("k"), nullptr);

    // What any thread may use stays usable and fails nothing.
    std::thread([] {
        auto& a = *app_chung();
        EXPECT_TRUE(a.emit("x", host::Json(1)).has_value());
        EXPECT_TRUE(a.run_on_main([] {}).has_value());
        EXPECT_NE(a.try_state<host::Tray>(), nullptr);
        EXPECT_EQ(a.tray().find("k"), nullptr);
        a.restart();
    }).join();
    app_chung()->pump();
    EXPECT_EQ(app_chung()->exit_code(), host::kRestartExitCode);
    app_chung().reset();
}

}  // namespace
