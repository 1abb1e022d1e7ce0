/*
 * Tests the shell's command dispatcher xu_ly_lenh by calling it by name through a test host app
 * and checking its JSON answers and error texts. They also check what each command leaves behind:
 * the saved configuration file, requests seen by a fake engine on loopback, log lines, tray icons
 * and calls to a fake autostart facility. The fixture gives each test a temporary app folder and
 * registers the shared state TinhHinh and the fake autostart. It writes config.json so the engine
 * port points at the loopback server, and installs a manual clock so timed waits pass at once.
 * Table-driven tests build a separate app per case so no state carries over.
 */
#include "src/lenh.hpp"

#include "ngu_canh/cai_dat_build.hpp"
#include "platform/autostart.hpp"
#include "platform/os.hpp"
#include "src/cau_hinh.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/tinh_hinh.hpp"
#include "test_host/test_facilities.hpp"
#include "test_host/loopback_server.hpp"
#include "test_host/scoped_env.hpp"
#include "test_host/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using host::Json;
using testhost::TempDir;
// Short aliases used throughout: doc reads a whole file into a string, and viet writes a string as
// a file's content, for seeding and inspecting files.
const auto doc = testhost::doc_tep;
const auto viet = testhost::ghi_tep;



// An engine on loopback that answers every request with 200 and records each
// request line, so a test can tell whether the shell probed or stopped it.
class DongCoGia {
public:
    // The fixture writes this port into config.json under "cong", so every engine request the
    // shell makes reaches this server.
    int port() const { return server_.port(); }
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        // Keeps only the request line by cutting at the first CRLF, e.g. "POST /vo/tat
        // HTTP/1.0\r\nHost: ..." becomes "POST /vo/tat HTTP/1.0".
        for (const auto& r : server_.requests()) lines.push_back(r.substr(0, r.find("\r\n")));
        return lines;
    }
    // Matches the whole request line exactly, so method, path and protocol version must all agree.
    bool saw(const std::string& line) const {
        auto r = requests();
        return std::find(r.begin(), r.end(), line) != r.end();
    }

private:
    // The reply ignores the request, so stop, probe and status requests all get the same 200 with
    // this body; PlainAnswers expects so_ho_so_mo to read 0 after may_chay_song against it.
    testhost::LoopbackServer server_{[](const std::string&) {
        return testhost::LoopbackReply{testhost::LoopbackReply::Kind::answer,
                                       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"mo\":0,\"chay\":0}", {}, nullptr};
    }};
};

// Fake autostart facility whose answers are set by its public fields: is_enabled reports enabled
// unless fail_query is set, and enable and disable both go through set.
class TuKhoiDongGia final : public host::Autostart {
public:
    host::Result<bool> is_enabled() override {
        // Tests use this to show a failed question is reported as false in the cai_dat answer.
        if (fail_query) return std::unexpected(std::string("query failed"));
        return enabled;
    }
    host::Status enable() override { return set(true); }
    host::Status disable() override { return set(false); }
    bool enabled = false;
    bool fail_query = false;
    bool fail_change = false;
    // Values from successful enable or disable calls, in call order; a failed change adds nothing
    // and leaves enabled as it was.
    std::vector<bool> changes;

private:
    host::Status set(bool value) {
        // DatCaiDatFailures expects exactly this text to come back as the command's error,
        // unchanged.
        if (fail_change) return std::unexpected(std::string("autostart: entry cannot be written"));
        changes.push_back(value);
        enabled = value;
        return {};
    }
};

class Lenh : public ::testing::Test {
protected:
    // Registering the state and the facility here lets handlers find them through the app;
    // manage<host::Autostart> registers the fake under the interface type the handlers look up.
    void SetUp() override {
        app->manage(tinh_hinh);
        app->manage<host::Autostart>(tu_khoi_dong);
        // Points the shell's engine port at this test's loopback server before any command runs.
        viet(tmp / "config.json", "{\"cong\":" + std::to_string(dong_co.port()) + "}");
    }

    // Arguments default to an empty object, which is how a page call without arguments arrives.
    host::CommandResult goi(const std::string& ten, Json args = Json::object()) { return app->invoke(ten, std::move(args)); }

    // Runs the command and gives its answer's JSON text, or "error: <text>".
    std::string tra_loi(const std::string& ten, Json args = Json::object()) {
        auto r = goi(ten, std::move(args));
        // The "error: " prefix lets one string comparison tell a failed command from a JSON
        // answer.
        return r ? r->dump() : "error: " + r.error();
    }

    std::vector<std::string> log() {
        std::vector<std::string> ra;
        std::istringstream in(doc(tmp / "logs" / "vo.log"));
        // Drops each line's prefix up to and including the first "] ", leaving only the message
        // text for comparison.
        for (std::string dong; std::getline(in, dong);) ra.push_back(dong.substr(dong.find("] ") + 2));
        return ra;
    }

    CauHinh luu(CauHinh c) {
        // A false result from ghi_cau_hinh means the write succeeded.
        EXPECT_FALSE(ghi_cau_hinh(*app, c));
        return c;
    }

    // Declaration order matters: app is built from tmp's path, and tray refers into app, so tmp
    // must come before app and app before tray.
    TempDir tmp;
    std::shared_ptr<testhost::TestApp> app = [this] {
        auto a = testhost::make_app(tmp.path());
        // Only the command handler is installed; the two other handler slots stay null.
        a->set_handlers(nullptr, nullptr, xu_ly_lenh);
        return a;
    }();
    std::shared_ptr<TinhHinh> tinh_hinh = std::make_shared<TinhHinh>();
    std::shared_ptr<TuKhoiDongGia> tu_khoi_dong = std::make_shared<TuKhoiDongGia>();
    // Refers to the app's own tray, so it stays valid as long as app lives.
    testhost::TestTray& tray = app->tray();
    DongCoGia dong_co;
    // The engine stop polls every 100 ms for up to 8 s: let those sleeps pass at once.
    testhost::ManualClock clock{true};
    // Installs the manual clock for the fixture's lifetime; it is declared after clock, so it is
    // destroyed first.
    testhost::ScopedClock scoped{clock};
};

// ------------------------------------------------------------------ answers

TEST_F(Lenh, PlainAnswers) {
    // "he" is the running system's own word ("linux" here, "windows" there).
    const std::string he(os::system_word());
    // The version and architecture are fixed expectations for this build; only the system word
    // varies by platform.
    EXPECT_EQ(tra_loi("tin_vo"), R"({"ban":"0.1.43","he":")" + he + R"(","kt":"x86_64"})");
    EXPECT_EQ(tra_loi("nang_luc_vo"),
              R"({"ban":"0.1.43","he":")" + he + R"(","viec":["cai_dat","dat_cai_dat","thong_bao","hien_cua_so"]})");
    // xin_dong_nhan answers null and leaves the close-question state at kHoiDongTrangNhan.
    EXPECT_EQ(tra_loi("xin_dong_nhan"), "null");
    EXPECT_EQ(tinh_hinh->trang_thai_hoi_dong.load(), kHoiDongTrangNhan);
    EXPECT_EQ(tra_loi("dat_ban_hien", {{"ban", "9.9.9"}}), "null");
    // The fake engine answers the probe, so the answer is true, and the open count 0 is taken from
    // its body.
    EXPECT_EQ(tra_loi("may_chay_song"), "true");
    EXPECT_EQ(tinh_hinh->so_ho_so_mo.load(), 0u);
    // Nothing of these writes the configuration.
    EXPECT_FALSE(fs::exists(tmp / "cau-hinh.json"));
}

TEST_F(Lenh, XemMayAnswersTheRecordWithThePlainToken) {
    CauHinh c;
    c.nut = "n1";
    c.token = "bi-mat";
    c.ten_mien_du_phong = {"https://a.vo-test.localhost"};
    c.cua_so = ViTriCuaSo{1, -2, 300, 400, true};
    luu(c);
    // The token is sealed on disk, so its plain text never appears in the file, yet xem_may below
    // returns it plain.
    EXPECT_EQ(doc(tmp / "cau-hinh.json").find("bi-mat"), std::string::npos);
    // Fields not set above show their defaults: empty centre, khay false, giu_thuc and thong_bao
    // true.
    EXPECT_EQ(tra_loi("xem_may"),
              R"({"nut":"n1","token":"bi-mat","trung_tam":"","ten_mien_du_phong":["https://a.vo-test.localhost"],)"
              R"("khay":false,"giu_thuc":true,"thong_bao":true,"cua_so":{"x":1,"y":-2,"rong":300,"cao":400,"phong_to":true}})");
}

TEST_F(Lenh, UnknownNamesAreNotHandled) {
    // Names match only exactly: case changes, hyphens, the empty name and similar-looking names
    // are all unhandled.
    for (const char* ten : {"Tin_vo", "tin-vo", "TIN_VO", "khong_co", "", "Ten_may", "dau-may", "xuat-chan-doan"}) {
        auto r = goi(ten);
        ASSERT_FALSE(r) << ten;
        // Unhandled names give the host's own not-handled error, not a dispatcher error.
        EXPECT_EQ(r.error(), host::command_not_handled(ten));
    }
}

TEST_F(Lenh, MayChaySongWithoutAnEngine) {
    // Port 1 has no listener, so the probe fails, and the open count is set to the unknown marker
    // rather than left at 0.
    viet(tmp / "config.json", R"({"cong":1})");  // nothing listens there
    EXPECT_EQ(tra_loi("may_chay_song"), "false");
    EXPECT_EQ(tinh_hinh->so_ho_so_mo.load(), kSoHoSoKhongRo);
}

// ------------------------------------------------------------------ argument errors

TEST_F(Lenh, ArgumentErrorsComeFirstAndChangeNothing) {
    CauHinh c;
    c.nut = "n";
    c.token = "t";
    luu(c);
    const std::string truoc = doc(tmp / "cau-hinh.json");
    // Any dong_app that got past its argument checks would change this state, so finding it
    // unchanged at the end proves no error case did.
    tinh_hinh->trang_thai_hoi_dong = kHoiDongDaHoi;

    struct Ca {
        const char* lenh;
        Json args;
        const char* loi;
    };
    // Error texts follow two shapes: "<command>: the argument <name> is missing" or "... is
    // refused: type must be <type>, but is <type>". Optional trungTam may be absent or null, but
    // any other non-string is refused.
    const Ca ca[] = {
        {"luu_may", {{"token", "x"}}, "luu_may: the argument nut is missing"},
        {"luu_may", {{"nut", "x"}, {"token", 5}}, "luu_may: the argument token is refused: type must be string, but is number"},
        {"luu_may", {{"nut", nullptr}, {"token", "x"}}, "luu_may: the argument nut is refused: type must be string, but is null"},
        {"luu_may", {{"nut", "x"}, {"token", "y"}, {"trungTam", 1.5}}, "luu_may: the argument trungTam is refused: type must be string, but is number"},
        {"vo_viec", Json::object(), "vo_viec: the argument viec is missing"},
        {"vo_viec", {{"viec", Json::array()}}, "vo_viec: the argument viec is refused: type must be string, but is array"},
        {"dong_app", Json::object(), "dong_app: the argument dong is missing"},
        {"dong_app", {{"dong", "true"}}, "dong_app: the argument dong is refused: type must be boolean, but is string"},
        {"dong_app", {{"dong", nullptr}}, "dong_app: the argument dong is refused: type must be boolean, but is null"},
        {"dat_ban_hien", Json::object(), "dat_ban_hien: the argument ban is missing"},
        {"luu_ten_mien", Json::object(), "luu_ten_mien: the argument ds is missing"},
        {"luu_ten_mien", {{"ds", "https://a.vo-test.localhost"}}, "luu_ten_mien: the argument ds is refused: type must be array, but is string"},
        {"luu_ten_mien", {{"ds", {"https://a.vo-test.localhost", 3}}}, "luu_ten_mien: the argument ds is refused: type must be string, but is number"},
        {"luu_ten_mien", {{"ds", nullptr}}, "luu_ten_mien: the argument ds is refused: type must be array, but is null"},
        // The value is never echoed: a page's 1 MiB text comes back as its type.
        {"dong_app", {{"dong", std::string(1 << 20, 'x')}}, "dong_app: the argument dong is refused: type must be boolean, but is string"},
    };
    for (const auto& c2 : ca) {
        SCOPED_TRACE(c2.lenh + std::string(" ") + c2.args.dump());
        auto r = goi(c2.lenh, c2.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c2.loi);
    }
    // The file, the engine and the state are all untouched after every refused call.
    EXPECT_EQ(doc(tmp / "cau-hinh.json"), truoc);
    EXPECT_TRUE(dong_co.requests().empty());  // no engine stop, probe or launch
    EXPECT_EQ(tinh_hinh->trang_thai_hoi_dong.load(), kHoiDongDaHoi);
}

// ------------------------------------------------------------------ luu_may

TEST_F(Lenh, LuuMayMatrix) {
    // Each case gets its own app and engine. The engine is stopped only when a token was stored
    // and node or token changes: "token changed" t1 to t2 stops it, while "no stored token" with
    // token_cu "" does not stop it, despite a new node.
    struct Ca {
        const char* ten;
        const char* token_cu;
        Json args;
        bool dung;              // the engine is stopped first
        const char* trung_tam;  // saved centre address
    };
    const Ca ca[] = {
        {"same node and token", "t1", {{"nut", "n1"}, {"token", "t1"}, {"trungTam", "https://x.vo-test.localhost"}}, false, "https://x.vo-test.localhost"},
        {"token changed", "t1", {{"nut", "n1"}, {"token", "t2"}}, true, ""},
        {"node changed", "t1", {{"nut", "n2"}, {"token", "t1"}, {"trungTam", nullptr}}, true, ""},
        {"signed out", "t1", {{"nut", "n1"}, {"token", ""}}, true, ""},
        {"no stored token", "", {{"nut", "n9"}, {"token", "t9"}, {"trungTam", "c"}}, false, "c"},
        {"nothing stored, nothing given", "", {{"nut", ""}, {"token", ""}}, false, ""},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        TempDir rieng;
        auto a = testhost::make_app(rieng.path());
        auto th = std::make_shared<TinhHinh>();
        a->manage(th);
        a->set_handlers(nullptr, nullptr, xu_ly_lenh);
        DongCoGia engine;
        viet(rieng / "config.json", "{\"cong\":" + std::to_string(engine.port()) + "}");
        CauHinh cu;
        cu.nut = "n1";
        cu.token = c.token_cu;
        cu.trung_tam = "https://cu.vo-test.localhost";
        cu.khay = true;
        ASSERT_FALSE(ghi_cau_hinh(*a, cu));

        auto r = a->invoke("luu_may", c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(engine.saw("POST /vo/tat HTTP/1.0"), c.dung);
        // Whether or not the engine was stopped, the watchdog flag is cleared again by the time
        // luu_may returns.
        EXPECT_FALSE(th->dung_canh_may_chay.load());  // the watchdog works again

        const auto moi = doc_cau_hinh(*a);
        EXPECT_EQ(moi.nut, c.args["nut"].get<std::string>());
        EXPECT_EQ(moi.token, c.args["token"].get<std::string>());
        EXPECT_EQ(moi.trung_tam, c.trung_tam);
        EXPECT_TRUE(moi.khay);  // the other fields as they were
        // With a token the launch asks the engine first: it answers, so nothing is started.
        EXPECT_EQ(engine.saw("GET /vo/song HTTP/1.0"), !moi.token.empty() || c.dung);
        // The fake engine answers the probe, so no engine process is started.
        EXPECT_FALSE(th->tien_trinh_may_chay);
    }
}

TEST_F(Lenh, LuuMayFailingWriteDoesNotLaunch) {
    // A directory at the configuration path makes the write fail with an OS error before any
    // engine stop or launch.
    fs::create_directories(tmp / "cau-hinh.json");  // exists, cannot be read as a file
    auto r = goi("luu_may", {{"nut", "n"}, {"token", "t"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    EXPECT_TRUE(dong_co.requests().empty());
    EXPECT_TRUE(fs::is_directory(tmp / "cau-hinh.json"));
}

// A NUL byte in any string argument is refused before the record is written or the engine is
// contacted; the third case changes the token, which would otherwise stop the engine.
TEST_F(Lenh, LuuMayRefusesNulBeforeAnything) {
    CauHinh c;
    c.nut = "n";
    c.token = "t";
    luu(c);
    const std::string truoc = doc(tmp / "cau-hinh.json");
    for (Json args : {Json{{"nut", std::string("a\0b", 3)}, {"token", "t"}}, Json{{"nut", "n"}, {"token", std::string("x\0", 2)}},
                      Json{{"nut", "n"}, {"token", "t2"}, {"trungTam", std::string("\0", 1)}}}) {
        auto r = goi("luu_may", args);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("NUL"), std::string::npos);
    }
    EXPECT_EQ(doc(tmp / "cau-hinh.json"), truoc);
    EXPECT_TRUE(dong_co.requests().empty());
}

#ifndef _WIN32
// A run that cannot read the token's key (on Linux a file of its own) is a run
// without a token: no engine; yet each writer of the file keeps the sealed
// value as it stands, so the token opens again once the key is back. A value
// sealed under a key that was read and does not open it is no token at all.
TEST_F(Lenh, ASealedTokenOutlivesRunsThatCannotReadItsKey) {
    // ScopedEnv restores the environment afterwards; the data folders move into nha, so the
    // token's key file is created under it.
    testhost::ScopedEnv moi_truong;
    TempDir nha;
    testhost::set_data_folders(moi_truong, nha.path().string(), (nha / "cuc-bo").string());
    const fs::path khoa = nha / "mirovanta-bao-ve" / "khoa-token";
    CauHinh c;
    c.nut = "nut-1";
    c.token = "tk-bi-mat";
    luu(c);
    // Saving a token creates the key file.
    ASSERT_TRUE(fs::exists(khoa));
    // Parses the raw file without opening the token, so its token field holds the sealed value as
    // stored.
    const auto ghi_lai = [&] { return phan_tich_cau_hinh(doc(tmp / "cau-hinh.json")).value(); };
    const std::string kin = ghi_lai().token;
    const fs::path cat = nha / "khoa-cat";
    // Moving the key aside leaves a run without a readable key; it is moved back and away again
    // per case.
    fs::rename(khoa, cat);
    host::WindowSpec spec;
    spec.label = "main";
    // A main window with a known size lets the placement writer below save a position.
    auto* cua_so = dynamic_cast<testhost::TestWindow*>(app->create_window(spec).value().get());
    cua_so->size = {1000, 700};

    const std::string mien = cai_dat_build::kTenMienNhaSanXuat;
    struct Viet {
        const char* ten;
        std::function<void()> chay;
    };
    // Counts the cases from 1, and every writer puts lan into its value, so each case's saved
    // values differ from the previous case's.
    int lan = 0;
    // Each of these four paths rewrites the configuration file; each must keep the sealed token it
    // cannot open.
    const Viet cac_viet[] = {
        {"luu_ten_mien", [&] { ASSERT_TRUE(goi("luu_ten_mien", {{"ds", {"https://a" + std::to_string(lan) + "." + mien}}})); }},
        {"dat_cai_dat", [&] { ASSERT_TRUE(goi("vo_viec", {{"viec", "dat_cai_dat"}, {"tham", {{"khay", lan % 2 == 0}}}})); }},
        // The page saves again what it was shown: no token.
        {"luu_may", [&] { ASSERT_TRUE(goi("luu_may", {{"nut", "nut-1"}, {"token", ""}, {"trungTam", "c" + std::to_string(lan)}})); }},
        {"placement", [&] {
             // x is set to lan, so after the key returns the saved placement shows which case
             // wrote last.
             cua_so->position = {lan, 0};
             luu_vi_tri_cua_so(*app);
         }},
    };
    struct Ca {
        const char* ten;
        std::function<void()> dat;  // what stands in the key file's place
    };
    const Ca cac_ca[] = {
        {"missing", [] {}},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(khoa.c_str(), 0600), 0); }},
        // A regular file whose read fails (with EIO), whoever runs the test.
        {"unreadable", [&] { fs::create_symlink("/proc/self/mem", khoa); }},
    };
    for (const auto& ca : cac_ca) {
        SCOPED_TRACE(ca.ten);
        ++lan;
        ca.dat();
        // Without the key the token reads as empty, while token_kin_giu carries the sealed value
        // so writers can put it back.
        const auto doc_duoc = doc_cau_hinh(*app);
        EXPECT_EQ(doc_duoc.token, "");
        EXPECT_EQ(doc_duoc.token_kin_giu, kin);
        for (const auto& nguoi_viet : cac_viet) {
            nguoi_viet.chay();
            EXPECT_EQ(ghi_lai().token, kin) << nguoi_viet.ten;
        }
        // No token this run: the launch after luu_may started nothing.
        EXPECT_FALSE(tinh_hinh->tien_trinh_may_chay);
        EXPECT_FALSE(dong_co.saw("GET /vo/song HTTP/1.0"));

        // The key back: the token opens, with every writer's change kept.
        fs::remove(khoa);
        fs::rename(cat, khoa);
        const auto sau = doc_cau_hinh(*app);
        EXPECT_EQ(sau.token, "tk-bi-mat");
        EXPECT_EQ(sau.token_kin_giu, "");
        EXPECT_EQ(sau.ten_mien_du_phong, std::vector<std::string>{"https://a" + std::to_string(lan) + "." + mien});
        // lan 1 and 3 save khay false and lan 2 saves true, matching the dat_cai_dat writer's lan
        // % 2 == 0.
        EXPECT_EQ(sau.khay, lan % 2 == 0);
        EXPECT_EQ(sau.trung_tam, "c" + std::to_string(lan));
        ASSERT_TRUE(sau.cua_so);
        EXPECT_EQ(sau.cua_so->x, lan);
        // The key goes aside again so the next case starts without it.
        fs::rename(khoa, cat);
    }

    // Signing in while the key cannot be read: the new token needs the key
    // too, and the write fails before anything changes.
    ASSERT_EQ(::mkfifo(khoa.c_str(), 0600), 0);
    const auto dang_co = doc(tmp / "cau-hinh.json");
    // A new token needs the key to be sealed, so the sign-in fails and the file keeps its bytes.
    EXPECT_FALSE(goi("luu_may", {{"nut", "nut-1"}, {"token", "tk-moi"}}));
    EXPECT_EQ(doc(tmp / "cau-hinh.json"), dang_co);
    fs::remove(khoa);

    // Another key that was read: the value is no token, and the next write drops it.
    viet(khoa, std::string(32, '\x5a'));
    // A value that a readable key cannot open is dropped: neither the token nor the kept sealed
    // value survives.
    EXPECT_EQ(doc_cau_hinh(*app).token, "");
    EXPECT_EQ(doc_cau_hinh(*app).token_kin_giu, "");
    ASSERT_TRUE(goi("vo_viec", {{"viec", "dat_cai_dat"}}));
    // The next write stores no token at all.
    EXPECT_EQ(ghi_lai().token, "");
}
#endif

// ------------------------------------------------------------------ vo_viec

TEST_F(Lenh, VoViecCaiDatAndUnknownTasks) {
    CauHinh c;
    c.khay = true;
    c.giu_thuc = false;
    luu(c);
    tu_khoi_dong->enabled = true;
    // Answer keys come in this order; the other fields are read from the saved record, and
    // tu_khoi_dong from the facility.
    EXPECT_EQ(tra_loi("vo_viec", {{"viec", "cai_dat"}}), R"({"giu_thuc":false,"khay":true,"thong_bao":true,"tu_khoi_dong":true})");
    tu_khoi_dong->fail_query = true;  // a failed question counts as false
    EXPECT_EQ(tra_loi("vo_viec", {{"viec", "cai_dat"}}), R"({"giu_thuc":false,"khay":true,"thong_bao":true,"tu_khoi_dong":false})");
    // Task names match only exactly, and the error names the task as given, even when it is empty.
    EXPECT_EQ(tra_loi("vo_viec", {{"viec", "CAI_DAT"}}), "error: vo khong biet viec CAI_DAT");
    EXPECT_EQ(tra_loi("vo_viec", {{"viec", ""}}), "error: vo khong biet viec ");
}

TEST_F(Lenh, VoViecHienCuaSo) {
    host::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(app->create_window(spec));
    // Clears the entries from creating the window, so only this command's calls are checked.
    app->clear_journal();
    // tham is ignored by this task; the main window is restored, shown and focused in that order.
    EXPECT_EQ(tra_loi("vo_viec", {{"viec", "hien_cua_so"}, {"tham", 5}}), R"({"ok":true})");
    EXPECT_THAT(app->journal(), ::testing::ElementsAre("main.unminimize", "main.show", "main.set_focus"));
}

// Only boolean values change a switch: the text "true", unknown keys like "la" and a non-object
// tham all leave the defaults. The record is still written, the answer has the cai_dat shape, and
// the log line echoes tham as JSON, "null" when absent.
TEST_F(Lenh, DatCaiDatTable) {
    struct Ca {
        const char* ten;
        Json args;  // the whole argument object (tham may be absent)
        bool khay, giu_thuc, thong_bao;
        std::vector<bool> tu_khoi_dong;  // changes asked of the facility
        std::vector<std::string> icons;  // tray icons afterwards
        const char* log_line;
    };
    const Ca ca[] = {
        {"no tham", {{"viec", "dat_cai_dat"}}, false, true, true, {}, {}, "doi cai dat vo: null"},
        {"tray on", {{"viec", "dat_cai_dat"}, {"tham", {{"khay", true}}}}, true, true, true, {}, {"khay"}, R"(doi cai dat vo: {"khay":true})"},
        {"text true ignored", {{"viec", "dat_cai_dat"}, {"tham", {{"khay", "true"}}}}, false, true, true, {}, {}, R"(doi cai dat vo: {"khay":"true"})"},
        {"tray off without icon", {{"viec", "dat_cai_dat"}, {"tham", {{"khay", false}}}}, false, true, true, {}, {}, R"(doi cai dat vo: {"khay":false})"},
        {"switches", {{"viec", "dat_cai_dat"}, {"tham", {{"giu_thuc", false}, {"thong_bao", false}, {"la", 1}}}}, false, false, false, {}, {},
         R"(doi cai dat vo: {"giu_thuc":false,"thong_bao":false,"la":1})"},
        {"autostart", {{"viec", "dat_cai_dat"}, {"tham", {{"tu_khoi_dong", true}}}}, false, true, true, {true}, {}, R"(doi cai dat vo: {"tu_khoi_dong":true})"},
        {"not an object", {{"viec", "dat_cai_dat"}, {"tham", {1, 2}}}, false, true, true, {}, {}, "doi cai dat vo: [1,2]"},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        TempDir rieng;
        auto a = testhost::make_app(rieng.path());
        a->set_handlers(nullptr, nullptr, xu_ly_lenh);
        auto tu = std::make_shared<TuKhoiDongGia>();
        a->manage<host::Autostart>(tu);
        auto r = a->invoke("vo_viec", c.args);
        ASSERT_TRUE(r) << r.error();
        const auto moi = doc_cau_hinh(*a);
        EXPECT_TRUE(fs::exists(rieng / "cau-hinh.json"));  // written, changed or not
        EXPECT_EQ(moi.khay, c.khay);
        EXPECT_EQ(moi.giu_thuc, c.giu_thuc);
        EXPECT_EQ(moi.thong_bao, c.thong_bao);
        EXPECT_EQ(tu->changes, c.tu_khoi_dong);
        EXPECT_EQ(a->tray().ids(), c.icons);
        // tu_khoi_dong is read from the facility after the change, so the autostart case reports
        // true.
        Json mong_doi = {{"giu_thuc", c.giu_thuc}, {"khay", c.khay}, {"thong_bao", c.thong_bao}, {"tu_khoi_dong", tu->enabled}};
        EXPECT_EQ(r->dump(), mong_doi.dump());
        std::istringstream in(doc(rieng / "logs" / "vo.log"));
        std::string dong;
        std::getline(in, dong);
        EXPECT_EQ(dong.substr(dong.find("] ") + 2), c.log_line);
    }
}

TEST_F(Lenh, DatCaiDatFailures) {
    // The facility fails: the record is already written, no log line.
    tu_khoi_dong->fail_change = true;
    // The record with thong_bao false is written before the facility is asked, so its failure
    // still leaves that change saved.
    auto r = goi("vo_viec", {{"viec", "dat_cai_dat"}, {"tham", {{"tu_khoi_dong", true}, {"thong_bao", false}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "autostart: entry cannot be written");
    EXPECT_FALSE(doc_cau_hinh(*app).thong_bao);
    EXPECT_TRUE(log().empty());

    // The write fails: the tray change stays, the facility is not asked.
    tu_khoi_dong->fail_change = false;
    // A directory in the file's place makes the write fail; the tray icon is added first and the
    // facility only afterwards, so the order is tray, write, autostart, log.
    fs::remove(tmp / "cau-hinh.json");
    fs::create_directories(tmp / "cau-hinh.json");
    r = goi("vo_viec", {{"viec", "dat_cai_dat"}, {"tham", {{"khay", true}, {"tu_khoi_dong", true}}}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error "), std::string::npos);
    EXPECT_THAT(tray.ids(), ::testing::ElementsAre("khay"));
    EXPECT_TRUE(tu_khoi_dong->changes.empty());
    EXPECT_TRUE(log().empty());
}

TEST_F(Lenh, TrayOffRemovesTheIcon) {
    ASSERT_TRUE(goi("vo_viec", {{"viec", "dat_cai_dat"}, {"tham", {{"khay", true}}}}));
    // A second tray-on while the icon exists adds no second icon.
    ASSERT_TRUE(goi("vo_viec", {{"viec", "dat_cai_dat"}, {"tham", {{"khay", true}}}}));  // once only
    EXPECT_THAT(tray.ids(), ::testing::ElementsAre("khay"));
    ASSERT_TRUE(goi("vo_viec", {{"viec", "dat_cai_dat"}, {"tham", {{"khay", false}}}}));
    EXPECT_TRUE(tray.ids().empty());
}

TEST_F(Lenh, ThongBaoTask) {
    auto thong_bao = std::make_shared<testhost::TestNotifications>();
    app->manage<host::Notifications>(thong_bao);
    // A non-string tieu_de does not become the title; the body text is passed through.
    EXPECT_EQ(tra_loi("vo_viec", {{"viec", "thong_bao"}, {"tham", {{"tieu_de", 5}, {"noi_dung", "xin chao"}}}}), R"({"da_gui":true})");
    ASSERT_EQ(thong_bao->calls().size(), 1u);
    EXPECT_EQ(thong_bao->calls()[0].title, "Mirovanta");
    EXPECT_EQ(thong_bao->calls()[0].body, "xin chao");

    CauHinh tat;
    tat.thong_bao = false;
    luu(tat);
    clock.advance(std::chrono::seconds(10));
    // With thong_bao saved as false the notification is not sent and the answer says so.
    EXPECT_EQ(tra_loi("vo_viec", {{"viec", "thong_bao"}, {"tham", {{"tieu_de", "T"}}}}), R"({"da_gui":false})");
    EXPECT_EQ(thong_bao->calls().size(), 1u);
}

// ------------------------------------------------------------------ close and restart

TEST_F(Lenh, DongAppAndRestart) {
    tinh_hinh->trang_thai_hoi_dong = kHoiDongTrangNhan;
    // dong_app with false sets the question state to kHoiDongKhong, does not start exiting and
    // leaves the engine untouched.
    EXPECT_EQ(tra_loi("dong_app", {{"dong", false}}), "null");
    EXPECT_EQ(tinh_hinh->trang_thai_hoi_dong.load(), kHoiDongKhong);
    EXPECT_FALSE(tinh_hinh->dang_thoat.load());
    EXPECT_TRUE(dong_co.requests().empty());

    // khoi_dong_lai: exiting first, the engine stopped, then the host restarts.
    auto r = goi("khoi_dong_lai");
    EXPECT_TRUE(tinh_hinh->dang_thoat.load());
    EXPECT_TRUE(dong_co.saw("POST /vo/tat HTTP/1.0"));
    EXPECT_EQ(app->restart_calls(), 1);
}

// ------------------------------------------------------------------ cap_nhat_xem

TEST_F(Lenh, CapNhatXemMarkers) {
    // The marker holds the version just installed. It is trimmed of ASCII and Unicode blanks;
    // matching the running version sets vua_len, and any readable version is removed. Empty, blank
    // or non-UTF-8 content is left in place and gives an empty vua_len.
    struct Ca {
        const char* ten;
        std::optional<std::string> marker;
        const char* vua_len;
        bool con_marker;  // the marker is still there afterwards
    };
    const Ca ca[] = {
        {"none", std::nullopt, "", false},
        {"running version with line break", std::string("0.1.43\r\n"), "0.1.43", false},
        {"unicode blanks around", std::string("\u00a0 0.1.43\u3000"), "0.1.43", false},
        {"older version", std::string("0.1.42"), "", false},
        {"empty", std::string(""), "", true},
        {"only blanks", std::string(" \n\t"), "", true},
        {"not utf-8", std::string("0.1.43\xff"), "", true},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        const fs::path marker = tmp / "vua-cap-nhat.txt";
        fs::remove(marker);
        if (c.marker) viet(marker, *c.marker);
        auto r = goi("cap_nhat_xem");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dump(), std::string(R"({"hien":"0.1.43","moi":"","vua_len":")") + c.vua_len + "\"}");
        EXPECT_EQ(fs::exists(marker), c.con_marker);
    }
    // A second call after the running version was announced: vua_len empty.
    viet(tmp / "vua-cap-nhat.txt", "0.1.43");
    ASSERT_TRUE(goi("cap_nhat_xem"));
    {
        // ban_moi is shared with other threads and guarded by khoa_ban_moi, so it is set under
        // that lock.
        std::lock_guard lock(tinh_hinh->khoa_ban_moi);
        tinh_hinh->ban_moi = "0.2.0";
    }
    EXPECT_EQ(tra_loi("cap_nhat_xem"), R"({"hien":"0.1.43","moi":"0.2.0","vua_len":""})");
}

TEST_F(Lenh, CommandsNeedingTheStateFailWithoutIt) {
    // A fresh app with no TinhHinh registered, so both commands fail with an error naming the
    // state and the command.
    auto a = testhost::make_app(tmp.path());
    a->set_handlers(nullptr, nullptr, xu_ly_lenh);
    for (const char* ten : {"cap_nhat_xem", "xin_dong_nhan"}) {
        auto r = a->invoke(ten, Json::object());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("tinhHinh"), std::string::npos);
        EXPECT_NE(r.error().find(ten), std::string::npos);
    }
}

// ------------------------------------------------------------------ server addresses

TEST_F(Lenh, AddressCommands) {
    const std::string goc = cai_dat_build::kNguonNhaSanXuat;
    const std::string mien = cai_dat_build::kTenMienNhaSanXuat;
    CauHinh c;
    // Trailing slashes on the centre address are dropped. The list answers the centre first, then
    // goc, then the remaining fallback entries; the http entry is left out and goc appears only
    // once.
    c.trung_tam = "https://tt." + mien + "//";
    c.ten_mien_du_phong = {"https://a." + mien, "http://b." + mien, goc};
    luu(c);
    EXPECT_EQ(tra_loi("ds_ten_mien"), Json({"https://tt." + mien, goc, "https://a." + mien}).dump());

    // Entries that fail the rule are dropped from the saved list.
    ASSERT_TRUE(goi("luu_ten_mien", {{"ds", {"https://a." + mien, "http://b." + mien, goc}}}));
    // Only entries passing the rule are saved: the http entry is dropped and goc is kept.
    EXPECT_EQ(doc_cau_hinh(*app).ten_mien_du_phong, (std::vector<std::string>{"https://a." + mien, goc}));

    // A trailing slash is stripped, an address outside the domain is dropped, and the command
    // answers null.
    EXPECT_EQ(tra_loi("luu_ten_mien", {{"ds", {"https://x." + mien + "/", "https://evil.com", "https://y." + mien}}}), "null");
    EXPECT_EQ(doc_cau_hinh(*app).ten_mien_du_phong, (std::vector<std::string>{"https://x." + mien, "https://y." + mien}));
}

}  // namespace

// The dispatch table against the grant list: every command the pages may call
// has its handler, and nothing else is answered.
TEST(BangLenh, AnswersEveryGrantedCommandAndNoOther) {
    // Names are collected in the table's own iteration order, so the comparison also checks that
    // order.
    std::vector<std::string> trong_bang;
    for (const auto& [ten, xu_ly] : bang_lenh()) {
        trong_bang.push_back(ten);
        EXPECT_NE(xu_ly, nullptr) << ten;
    }
    EXPECT_EQ(trong_bang, lenh_rieng());  // both in byte order
}

