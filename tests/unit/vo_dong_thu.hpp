// One program on the test host for the close protocol and the tray: its
// state and handlers, window `main`, the configuration's switches, a
// notification facility and a loopback stand-in of the engine, with the
// program's clock in the test's hand.
#pragma once

#include "src/cau_hinh.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/dong_app.hpp"
#include "src/thong_bao.hpp"
#include "src/tinh_hinh.hpp"
#include "src/vo.hpp"
#include "test_host/test_host.hpp"
#include "unit/may_chay_gia.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace thu {

using namespace std::chrono_literals;

enum class Do { mo3, mo0, chi_may_nay, im };  // what the engine answers the probe

struct VoDong {
    testhost::TempDir thu_muc;
    testhost::ManualClock dong_ho;
    testhost::ScopedClock dung_dong_ho{dong_ho};
    thu::MayChayGia may_chay;
    std::shared_ptr<testhost::TestApp> app = testhost::make_app(thu_muc.path());
    std::shared_ptr<TinhHinh> tinh_hinh = std::make_shared<TinhHinh>();
    std::shared_ptr<testhost::TestNotifications> thong_bao = std::make_shared<testhost::TestNotifications>();

    explicit VoDong(bool khay = false, bool bat_thong_bao = true) {
        DA_BAO_KHAY.store(false);
        {
            std::lock_guard lock(THONG_BAO_CUOI.khoa);
            THONG_BAO_CUOI.luc.reset();
        }
        app->manage<TinhHinh>(tinh_hinh);
        app->manage<host::Notifications>(thong_bao);
        app->set_handlers(xu_ly_su_kien_cua_so, xu_ly_su_kien_app, nullptr);
        may_chay.ghi_cong(thu_muc.path());
        cau_hinh(khay, bat_thong_bao);
        EXPECT_TRUE(app->create_window(dac_ta_cua_so_chinh(*app)).has_value());
        app->clear_journal();
    }

    ~VoDong() {
        // Every detached thread holds a handle; wait until they all let go.
        EXPECT_TRUE(app->pump_until([this] { return app.use_count() == 1; }));
    }

    void cau_hinh(bool khay, bool bat_thong_bao) {
        std::ofstream(thu_muc / "cau-hinh.json")
            << R"({"nut":"n","token":"","khay":)" << (khay ? "true" : "false")
            << R"(,"thong_bao":)" << (bat_thong_bao ? "true" : "false") << "}";
        ASSERT_EQ(doc_cau_hinh(*app).khay, khay);
    }

    void tra_loi(Do cach, std::chrono::milliseconds mat = 0ms) {
        auto cho = [this, mat] { dong_ho.advance(mat); };
        switch (cach) {
        case Do::mo3: may_chay.dat("GET /vo/song", R"({"mo":3,"chay":1})", cho); break;
        case Do::mo0: may_chay.dat("GET /vo/song", R"({"mo":0})", cho); break;
        case Do::chi_may_nay:
            may_chay.dat("GET /vo/song", std::nullopt, cho);
            may_chay.dat("GET /may-nay", "{}");
            break;
        case Do::im: may_chay.dat("GET /vo/song", std::nullopt, cho); break;
        }
    }

    // What was done to window `main`, in order.
    std::vector<std::string> thao_tac() const {
        static const std::set<std::string> hanh_dong = {"main.hide", "main.show", "main.unminimize", "main.set_focus",
                                                        "main.minimize"};
        std::vector<std::string> ra;
        for (const auto& j : app->journal())
            if (hanh_dong.count(j)) ra.push_back(j);
        return ra;
    }

    std::vector<std::string> su_kien() const {
        std::vector<std::string> ra;
        for (const auto& e : app->emitted()) ra.push_back(e.name + ":" + e.payload.dump());
        return ra;
    }

    std::vector<std::string> log() const {
        std::vector<std::string> ra;
        std::ifstream in(thu_muc / "logs" / "vo.log");
        for (std::string dong; std::getline(in, dong);) ra.push_back(dong.substr(dong.find("] ") + 2));
        return ra;
    }

    int lan_tat() const { return may_chay.dem("POST /vo/tat"); }
    int lan_hoi() const { return may_chay.dem("GET /vo/song"); }
    bool cho_thoat() { return app->pump_until([this] { return app->exit_code().has_value(); }); }
    // The close-flow thread is asleep in its wait for the page.
    bool cho_trang() { return dong_ho.wait_for_sleepers(1); }
    // A close of window main while the engine reports three open profiles:
    // held back, and the close-flow thread asleep in its wait for the page.
    bool hoi_trang_ba_ho_so() {
        tinh_hinh->so_ho_so_mo.store(3);
        tra_loi(Do::mo3);
        EXPECT_TRUE(app->request_close("main"));
        return cho_trang();
    }
};

}  // namespace thu
