// The diagnostics file: the tail rule, the token mask, and the whole file's
// bytes against a golden text, with the edge cases of folders, clocks and
// an engine that only answers "/may-nay".
#include "src/chan_doan.hpp"

#include "src/cau_hinh.hpp"
#include "src/lenh.hpp"
#include "src/tinh_hinh.hpp"
#include "test_host/test_host.hpp"
#include "unit/may_chu_tho.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using host::Json;
using testhost::TempDir;
const auto doc = testhost::doc_tep;
const auto viet = testhost::ghi_tep;

std::string cac_dong(int tu, int den, const std::string& mau, const std::string& het = "\n") {
    std::string ra;
    for (int i = tu; i <= den; ++i) ra += mau + std::to_string(i) + het;
    return ra;
}

// ------------------------------------------------------------------ the tail rule

TEST(DuoiLog, LinesKept) {
    struct Ca {
        const char* ten;
        std::string noi_dung;
        std::size_t so_dong;
        std::string mong_doi;
    };
    const std::vector<Ca> ca{
        {"empty", "", 300, ""},
        {"one_empty_line", "\n", 300, ""},
        {"fewer_than_kept", cac_dong(1, 299, "d"), 300, cac_dong(1, 298, "d") + "d299"},
        {"one_more_than_kept", cac_dong(1, 301, "d"), 300, cac_dong(2, 300, "d") + "d301"},
        {"vessel_1000", cac_dong(1, 1000, "v"), 600, cac_dong(401, 999, "v") + "v1000"},
        {"no_final_line_feed", "a\nb\nc", 2, "b\nc"},
        {"cr_lf", "a\r\nb\r\nc\r\n", 300, "a\nb\nc"},
        {"lone_cr_kept", "a\rb\nc\r", 300, "a\rb\nc\r"},
        {"blank_lines_count", "a\n\n\nb\n", 3, "\n\nb"},
        {"invalid_byte", "a\nb\xff\nc\n", 300, ""},
        {"overlong_nul", "a\xC0\x80\n", 300, ""},
        {"nul_is_text", std::string("a\0b\n", 4), 300, std::string("a\0b", 3)},
    };
    for (const auto& c : ca) EXPECT_EQ(duoi_log(c.noi_dung, kCuaSoDuoiLog, c.so_dong), c.mong_doi) << c.ten;
}

TEST(DuoiLog, TheWindowAtTheEndOfALongFile) {
    // A window of 8 bytes, read with the byte before it (9 bytes).
    struct Ca {
        const char* ten;
        std::string da_doc;
        std::string mong_doi;
    };
    const std::vector<Ca> ca{
        {"whole_file_fits", "ab\ncd\nef", "ab\ncd\nef"},
        {"partial_first_line_dropped", "xab\ncd\nef", "cd\nef"},
        {"byte_before_is_a_line_feed", "\nab\ncd\nef", "ab\ncd\nef"},
        {"no_line_feed_in_the_window", "x12345678", ""},
        // A character cut by the window's start is in the dropped line.
        {"cut_character_dropped", "\xE1\xBA\xBF\xBF\nab\ncd", "ab\ncd"},
        {"invalid_byte_after_the_cut", "xab\nc\xff\nef", ""},
    };
    for (const auto& c : ca) EXPECT_EQ(duoi_log(c.da_doc, 8, 300), c.mong_doi) << c.ten;
}

TEST(CheToken, EveryOccurrence) {
    EXPECT_EQ(che_token("a tok b tok tok", "tok"), "a (an) b (an) (an)");
    EXPECT_EQ(che_token("tok", ""), "tok");
    EXPECT_EQ(che_token("nothing", "tok"), "nothing");
    // A new occurrence made of the mask and its neighbours goes as well.
    EXPECT_EQ(che_token(")abab", ")ab"), "(an(an)");
    // A token inside the mask itself cannot be made to vanish; one pass, no loop.
    EXPECT_EQ(che_token("xax", "a"), "x(an)x");
}

TEST(KetQuaThamDo, Forms) {
    EXPECT_EQ(ket_qua_tham_do(std::nullopt), "None");
    EXPECT_EQ(ket_qua_tham_do(0), "Some(0)");
    EXPECT_EQ(ket_qua_tham_do(3), "Some(3)");
    EXPECT_EQ(ket_qua_tham_do(kSoHoSoKhongRo), "Some(18446744073709551615)");
}

// ------------------------------------------------------------------ the command

class ChanDoan : public ::testing::Test {
protected:
    void SetUp() override {
        app->set_handlers(nullptr, nullptr, xu_ly_lenh);
        app->manage(std::make_shared<TinhHinh>());
        viet(tmp / "config.json", R"({"cong":1})");  // nothing listens there
        cau_hinh_xdg = std::getenv("XDG_CONFIG_HOME");
        ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    }
    void TearDown() override { ::setenv("XDG_CONFIG_HOME", cau_hinh_xdg.c_str(), 1); }

    // The user's Downloads folder, as the XDG user directories name it.
    fs::path dat_tai_ve() {
        const fs::path tai_ve = tmp / "nha" / "T\xE1\xBA\xA3i v\xE1\xBB\x81";
        fs::create_directories(tai_ve);
        viet(tmp / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + tai_ve.string() + "\"\n");
        return tai_ve;
    }

    host::CommandResult xuat() { return app->invoke("xuat_chan_doan", Json::object()); }

    // The three sections of a file written from `tmp`'s logs.
    std::string phan_log(const std::string& tep) { return tep.substr(tep.find("\n\n===== vo.log") + 1); }

    TempDir tmp;
    std::shared_ptr<testhost::TestApp> app = testhost::make_app(tmp.path());
    std::string cau_hinh_xdg;
    testhost::ManualClock clock{true};
    testhost::ScopedClock scoped{clock};
    const std::string ten_tep = "mirovanta-chan-doan-1700000000.txt";
};

TEST_F(ChanDoan, TheWholeFileAgainstTheGoldenText) {
    const fs::path tai_ve = dat_tai_ve();
    CauHinh c;
    c.nut = "n1";
    c.token = "tok-BI-MAT-123";
    c.trung_tam = "https://tt.vo-test.localhost";
    c.ten_mien_du_phong = {"https://a.vo-test.localhost"};
    c.khay = true;
    c.giu_thuc = false;
    ASSERT_FALSE(ghi_cau_hinh(*app, c));
    // An engine that answers "/may-nay" only.
    thu::MayChuTho may_chay;
    may_chay.ghi_cong(tmp.path());
    may_chay.dat("GET /may-nay", thu::tra_loi_200("{}"));

    std::string vo;
    for (int i = 1; i <= 301; ++i)
        vo += i == 300 ? "[1700000000] dang nhap token=tok-BI-MAT-123; lai tok-BI-MAT-123\r\n"
                       : "[1700000000] dong " + std::to_string(i) + "\r\n";
    viet(tmp / "logs/vo.log", vo);
    viet(tmp / "logs/vo.log.1", "old tok-BI-MAT-123\n");
    viet(tmp / "logs/may-chay-vo.log", "engine 1\nengine \xff 2\nengine 3\n");
    viet(tmp / "logs/vessel-core.log", cac_dong(1, 1000, "vessel ", "\n").substr(0, cac_dong(1, 1000, "vessel ").size() - 1));

    auto r = xuat();
    ASSERT_TRUE(r) << r.error();
    const fs::path tep = tai_ve / ten_tep;
    EXPECT_EQ(*r, Json(tep.string()));
    std::string mau = doc(fs::path(VO_SOURCE_DIR) / "tests/golden/chan-doan.txt");
    mau.replace(mau.find("@THU_MUC@"), 9, tmp.path().string());
    const std::string viet_ra = doc(tep);
    EXPECT_EQ(viet_ra, mau);
    EXPECT_EQ(viet_ra.find("tok-BI-MAT-123"), std::string::npos);
    EXPECT_THAT(may_chay.duong_dan(), ::testing::ElementsAre("GET /vo/song", "GET /may-nay"));
    // The probe also set the open-profile count.
    EXPECT_EQ(app->state<TinhHinh>().so_ho_so_mo.load(), kSoHoSoKhongRo);
}

TEST_F(ChanDoan, NoLogsFolderNoTokenNoDownloadsFolder) {
    auto r = xuat();
    ASSERT_TRUE(r) << r.error();
    // The file goes to the data folder, and the answer names it there.
    EXPECT_EQ(*r, Json((tmp / ten_tep).string()));
    const std::string tep = doc(tmp / ten_tep);
    EXPECT_EQ(tep,
              "Mirovanta - goi chan doan\nvo: 0.1.43\nhe: linux x86_64\nthu muc: " + tmp.path().string() +
                  "\nmay chay tra loi: None\n"
                  R"(cau hinh: {"nut":"","token":"","trung_tam":"","ten_mien_du_phong":[],"khay":false,"giu_thuc":true,"thong_bao":true,"cua_so":null})"
                  "\n\n===== vo.log =====\n\n\n===== may-chay-vo.log =====\n\n\n===== vessel-core.log =====\n\n");
    // Reading the logs neither creates their folder nor writes a log line.
    EXPECT_FALSE(fs::exists(tmp / "logs"));
}

TEST_F(ChanDoan, OnlyTheCurrentFilesAndNoRotation) {
    // A vo.log over the rotation limit is read, not moved aside; ".1" files are never read.
    std::string lon(5'300'000, 'x');
    lon += "\nlast line\n";
    viet(tmp / "logs/vo.log", lon);
    viet(tmp / "logs/may-chay-vo.log.1", "old engine\n");
    ASSERT_TRUE(xuat());
    EXPECT_EQ(fs::file_size(tmp / "logs/vo.log"), lon.size());
    EXPECT_FALSE(fs::exists(tmp / "logs/vo.log.1"));
    const std::string tep = doc(tmp / ten_tep);
    EXPECT_THAT(tep, ::testing::HasSubstr("===== vo.log =====\n" + std::string(5'300'000, 'x') + "\nlast line\n\n====="));
    EXPECT_THAT(tep, ::testing::HasSubstr("===== may-chay-vo.log =====\n\n\n"));
}

TEST_F(ChanDoan, ALogLongerThanTheWindow) {
    // An invalid byte and a cut line before the last 8 MiB do not matter.
    std::string dai = "\xff\xfe start of a long line ";
    dai += std::string(kCuaSoDuoiLog, 'y');
    dai += "\n";
    dai += cac_dong(1, 400, "dong ");
    viet(tmp / "logs/may-chay-vo.log", dai);
    ASSERT_TRUE(xuat());
    EXPECT_THAT(phan_log(doc(tmp / ten_tep)),
                ::testing::HasSubstr("===== may-chay-vo.log =====\n" + cac_dong(1, 399, "dong ") + "dong 400\n\n====="));
}

TEST_F(ChanDoan, TwoCallsInOneSecondShareTheirPath) {
    const fs::path tai_ve = dat_tai_ve();
    viet(tmp / "logs/vo.log", "first\n");
    auto a = xuat();
    viet(tmp / "logs/vo.log", "second\n");
    auto b = xuat();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_THAT(doc(tai_ve / ten_tep), ::testing::HasSubstr("===== vo.log =====\nsecond\n"));
    EXPECT_EQ(doc(tai_ve / ten_tep).find("first"), std::string::npos);
    // A clock before 1970 names the file 0.
    clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    EXPECT_EQ(*xuat(), Json((tai_ve / "mirovanta-chan-doan-0.txt").string()));
}

TEST_F(ChanDoan, AFailedWriteAnswersTheSystemsText) {
    const fs::path tai_ve = dat_tai_ve();
    fs::create_directories(tai_ve / ten_tep / "trong");
    auto r = xuat();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

}  // namespace
