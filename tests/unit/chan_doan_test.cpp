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

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    for (const auto& c : ca) EXPECT_EQ(duoi_log(c.noi_dung, kCuaSoDuoiLog, c.so_dong, ""), c.mong_doi) << c.ten;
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
    for (const auto& c : ca) EXPECT_EQ(duoi_log(c.da_doc, 8, 300, ""), c.mong_doi) << c.ten;
}

// A token that holds a line end, met by the tail's cuts: at the window's start
// (read with as many bytes before it as the token is long) and at the last
// kept line. No piece of it is left; the lines it ran through go or merge.
TEST(DuoiLog, ALineEndInsideTheTokenAcrossTheCuts) {
    const std::string token = "ab\ncd";
    ASSERT_EQ(so_byte_duoi_log(8, token), 8u + token.size());
    ASSERT_EQ(so_byte_duoi_log(8, ""), 9u);
    struct Ca {
        const char* ten;
        std::string da_doc;
        std::size_t so_dong;
        std::string mong_doi;
    };
    const std::vector<Ca> ca{
        // The window (last 8 bytes) starts after "ab\n": the cut would leave "cd".
        {"window_start_inside", "xxxab\ncd y\nzz", 300, "zz"},
        // The window starts on the token's line feed itself.
        {"window_start_on_its_line_feed", "xxab\ncd y\nzz", 300, "zz"},
        {"token_on_the_first_whole_line", "y\nab\ncd\nz", 300, "(an)\nz"},
        // The last two lines would start with "cd".
        {"kept_lines_cut", "a\nab\ncd\ne\n", 2, "(an)\ne"},
        {"whole_file", "ab\ncd", 300, "(an)"},
    };
    for (const auto& c : ca) EXPECT_EQ(duoi_log(c.da_doc, 8, c.so_dong, token), c.mong_doi) << c.ten;
}

// The tail from a log held open reads only the end of the window into
// memory, yet gives what the whole window gives (duoi_log over the bytes
// read at the end): cuts of the window's start, masked lines that reach far
// back, a line longer than any first look, characters across the pieces the
// window is looked through in, a bad byte anywhere in the window.
TEST(DuoiLogTep, GivesWhatTheWholeWindowGives) {
    // Lines of a hundred three-byte characters: 301 bytes, so the first
    // piece of 256 KiB from the file's start ends inside a character.
    std::string dong_vi;
    for (int i = 0; i < 100; ++i) dong_vi += "\xe1\xbb\x93";
    std::string nhieu_vi;
    for (int i = 0; i < 3000; ++i) nhieu_vi += dong_vi + "\n";
    ASSERT_NE((256 * 1024) % 301 % 3, 0);
    // 10,000 lines that the mask makes the token again: all of them go.
    const std::string lai = cac_dong(1, 2000, "dong ") + cac_dong(1, 10'000, ")abab ");
    const std::string dai(300'000, 'z');
    struct Ca {
        const char* ten;
        std::string noi_dung;
        std::string token;
        std::uint64_t cua_so;
        std::size_t so_dong;
        std::optional<std::string> mong_doi;  // beside the whole window's answer
    };
    const std::vector<Ca> ca{
        {"short", "a\nb tok\nc\n", "tok", kCuaSoDuoiLog, 300, "a\nb (an)\nc"},
        {"window_cut_inside_a_line", "xx\nyy\nzz\n", "", 5, 300, "zz"},
        {"window_starts_a_line", "xx\nyy\nzz\n", "", 6, 300, "yy\nzz"},
        {"no_line_feed_in_the_window", "x" + dai, "", 1000, 300, ""},
        {"masked_lines_reach_far_back", lai, ")ab", kCuaSoDuoiLog, 300, cac_dong(1701, 1999, "dong ") + "dong 2000"},
        {"masked_lines_and_the_window", lai, ")ab", 200'000, 300, std::nullopt},
        {"a_line_longer_than_a_piece", "a\nb\n" + dai + "\n" + dai + " tok", "tok", kCuaSoDuoiLog, 2,
         dai + "\n" + dai + " (an)"},
        {"characters_across_the_pieces", nhieu_vi, "", kCuaSoDuoiLog, 600, std::nullopt},
        {"characters_across_the_pieces_one_line", nhieu_vi, "", kCuaSoDuoiLog, 1, std::nullopt},
        {"bad_byte_far_before_the_tail", "a\xff\n" + nhieu_vi, "", kCuaSoDuoiLog, 300, ""},
        {"bad_byte_before_the_window", "a\xff\n" + nhieu_vi, "", 600'000, 300, std::nullopt},
        {"cut_character_at_the_end", nhieu_vi + "\xe1\xbb", "", kCuaSoDuoiLog, 300, ""},
        {"cr_lf", "a\r\nb tok\r\nc\r\n", "tok", kCuaSoDuoiLog, 2, "b (an)\nc"},
        {"line_end_in_the_token", "p\nab\ncd q\nr\n", "ab\ncd", 9, 300, "r"},
        {"line_end_in_the_token_whole", "p\nab\ncd q\nr\n", "ab\ncd", kCuaSoDuoiLog, 300, "p\n(an) q\nr"},
        {"no_lines_kept", "a\nb\n", "", kCuaSoDuoiLog, 0, ""},
        {"empty", "", "tok", kCuaSoDuoiLog, 300, ""},
    };
    std::string dem;
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        TempDir tmp;
        viet(tmp / "log", c.noi_dung);
        auto tep = os::open_file_reader(tmp / "log");
        ASSERT_TRUE(tep);
        const std::string ra = duoi_log_tep(**tep, c.cua_so, c.so_dong, c.token, dem);
        const auto so_byte = std::min<std::uint64_t>(so_byte_duoi_log(c.cua_so, c.token), c.noi_dung.size());
        EXPECT_EQ(ra, duoi_log(std::string_view(c.noi_dung).substr(c.noi_dung.size() - so_byte), c.cua_so,
                               c.so_dong, c.token));
        if (c.mong_doi) {
            EXPECT_EQ(ra, *c.mong_doi);
        }
    }
    EXPECT_FALSE(duoi_log_tep(*os::open_file_reader(fs::path(VO_SOURCE_DIR) / "tests/golden/chan-doan.txt").value(),
                              kCuaSoDuoiLog, 300, "", dem)
                     .empty());
}

// A log cut short after it was opened (by another program) reads as empty,
// never as a mix of two files.
TEST(DuoiLogTep, AFileCutShortWhileReadIsEmpty) {
    TempDir tmp;
    viet(tmp / "log", cac_dong(1, 1000, "dong "));
    auto tep = os::open_file_reader(tmp / "log");
    ASSERT_TRUE(tep);
    fs::resize_file(tmp / "log", 100);
    std::string dem;
    EXPECT_EQ(duoi_log_tep(**tep, kCuaSoDuoiLog, 300, "", dem), "");
}

TEST(CheToken, EveryOccurrence) {
    struct Ca {
        const char* ten;
        std::string van_ban;
        std::string token;
        std::string mong_doi;
    };
    const std::vector<Ca> ca{
        {"every_occurrence", "a tok b tok tok", "tok", "a (an) b (an) (an)"},
        {"no_token", "tok", "", "tok"},
        {"nothing_to_mask", "nothing", "tok", "nothing"},
        {"overlapping_occurrences", "aaaa", "aa", "(an)(an)"},
        // The mask and its neighbours make the token again: the line goes.
        {"made_again_from_the_mask", "giu\n)abab\ngiu nua", ")ab", "giu\ngiu nua"},
        {"parentheses_chain", "truoc\n" + std::string(20, 'a') + "(a\nsau\n", "a(a", "truoc\nsau\n"},
        // A token inside the mask itself: every line that holds it goes.
        {"token_inside_the_mask", "xax\nyyy\nan", "a", "yyy\n"},
        {"line_end_inside_the_token", "p\nab\ncd q\nr", "ab\ncd", "p\n(an) q\nr"},
        {"cr_lf_inside_the_token", "x\r\ny z\r\n", "x\r\ny", "(an) z\r\n"},
        // Found as bytes, never as a pattern.
        {"regular_expression_characters", "tok t.k+[0-9]*?$^|\\ x", "t.k+[0-9]*?$^|\\", "tok (an) x"},
    };
    for (const auto& c : ca) {
        const std::string ra = che_token(c.van_ban, c.token);
        EXPECT_EQ(ra, c.mong_doi) << c.ten;
        if (!c.token.empty()) {
            EXPECT_EQ(ra.find(c.token), std::string::npos) << c.ten;
        }
    }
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

// Odd tokens against the whole file: it never holds the token, and no piece
// of one that holds a line end. The tail of vo.log is given whole.
TEST_F(ChanDoan, TheFileNeverHoldsTheToken) {
    std::string ba_tram_le_mot = "l1 dau\ncuoi l2\n";
    for (int i = 3; i <= 301; ++i) ba_tram_le_mot += "l" + std::to_string(i) + "\n";
    std::string giu_300 = "l1 (an) l2\n";
    for (int i = 3; i <= 300; ++i) giu_300 += "l" + std::to_string(i) + "\n";
    giu_300 += "l301";
    struct Ca {
        const char* ten;
        std::string nut;
        std::string token;
        std::string vo_log;
        std::string duoi;  // the vo.log section's body
    };
    const std::vector<Ca> ca{
        {"parentheses_chain", "n1", "a(a", "dau\n" + std::string(20, 'a') + "(a\ncuoi\n", "dau\ncuoi"},
        {"cr_lf_inside_the_token", "n1", "x\r\ny", "a x\r\ny b\r\nc\r\n", "a (an) b\nc"},
        // 301 lines, the token on the first two: they merge, and all 300 are kept.
        {"line_end_across_the_kept_lines_cut", "n1", "dau\ncuoi", ba_tram_le_mot, giu_300},
        {"token_equal_to_nut", "trung-ten", "trung-ten", "trung-ten\n", "(an)"},
        // Only once the carriage return before a line feed is dropped does the token appear.
        {"made_by_the_dropped_carriage_return", "n1", "p\nq", "p\r\nq\n", "(an)"},
        // Escaped in JSON as a\"b, the field would hide it from a search of the file.
        {"token_in_a_field_written_escaped", "a\"b", "a\"b", "", ""},
        {"regular_expression_characters", "n1", "t.k+[0-9]*?$^|\\", "tok t.k+[0-9]*?$^|\\ x\n", "tok (an) x"},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        CauHinh cau_hinh;
        cau_hinh.nut = c.nut;
        cau_hinh.token = c.token;
        ASSERT_FALSE(ghi_cau_hinh(*app, cau_hinh));
        viet(tmp / "logs/vo.log", c.vo_log);
        ASSERT_TRUE(xuat());
        const std::string tep = doc(tmp / ten_tep);
        EXPECT_EQ(tep.find(c.token), std::string::npos);
        const std::string dau = "===== vo.log =====\n";
        const auto tu = tep.find(dau);
        ASSERT_NE(tu, std::string::npos);
        const auto den = tep.find("\n\n===== may-chay-vo.log =====");
        ASSERT_NE(den, std::string::npos);
        EXPECT_EQ(tep.substr(tu + dau.size(), den - tu - dau.size()), c.duoi);
        const std::string nut = c.nut == c.token ? "(an)" : c.nut;
        EXPECT_THAT(tep, ::testing::HasSubstr("\ncau hinh: {\"nut\":\"" + nut + "\",\"token\":\"(an)\",\"trung_tam\""));
    }
}

// The tail reader opens without blocking and reads regular files only: a FIFO
// nobody writes and an endless device read as empty logs. Were it ever to
// wait, this test would hang until its time limit.
TEST_F(ChanDoan, AFifoOrALinkToDevZeroInPlaceOfEachLogIsNotWaitedFor) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        fs::remove_all(tmp / "logs");
        fs::create_directories(tmp / "logs");
        for (const char* ten : {"vo.log", "may-chay-vo.log", "vessel-core.log"}) {
            const fs::path duong = tmp / "logs" / ten;
            if (fifo) {
                ASSERT_EQ(::mkfifo(duong.c_str(), 0600), 0);
            } else {
                fs::create_symlink("/dev/zero", duong);
            }
        }
        ASSERT_TRUE(xuat());
        EXPECT_THAT(doc(tmp / ten_tep),
                    ::testing::EndsWith("\n\n===== vo.log =====\n\n\n===== may-chay-vo.log =====\n\n\n"
                                        "===== vessel-core.log =====\n\n"));
    }
}

// A Downloads folder that cannot be made (a file stands where its parent
// should be): the file goes to the data folder, no error.
TEST_F(ChanDoan, ADownloadsFolderThatCannotBeMadeFallsBackToTheDataFolder) {
    viet(tmp / "mot-tep", "not a folder");
    fs::create_directories(tmp / "config");
    viet(tmp / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (tmp / "mot-tep" / "Tai ve").string() + "\"\n");
    auto r = xuat();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json((tmp / ten_tep).string()));
    EXPECT_TRUE(fs::exists(tmp / ten_tep));
}

// A Downloads folder that exists but cannot be written: the answer is the
// system's own error text, and nothing is written anywhere else. Made
// read-only by a read-only mount in a child of its own (the tests may run as
// root, whom file modes do not stop); without that right, by its mode.
TEST_F(ChanDoan, AReadOnlyDownloadsFolderAnswersTheSystemsText) {
    const fs::path tai_ve = dat_tai_ve();
    int ong[2];
    ASSERT_EQ(::pipe(ong), 0);
    const pid_t con = ::fork();
    ASSERT_GE(con, 0);
    if (con == 0) {
        ::close(ong[0]);
        std::string ra = "s";  // skipped: no way to make the folder read-only here
        const bool gan = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(tai_ve.c_str(), tai_ve.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, tai_ve.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        if (gan || (::geteuid() != 0 && ::chmod(tai_ve.c_str(), 0555) == 0)) {
            auto r = xuat();
            ra = r ? "ok " + r->dump() : "loi " + r.error();
        }
        (void)!::write(ong[1], ra.data(), ra.size());
        ::_exit(0);
    }
    ::close(ong[1]);
    std::string ra;
    char buffer[512];
    for (ssize_t n; (n = ::read(ong[0], buffer, sizeof buffer)) > 0;) ra.append(buffer, static_cast<std::size_t>(n));
    ::close(ong[0]);
    int status = 0;
    ::waitpid(con, &status, 0);
    ::chmod(tai_ve.c_str(), 0755);
    if (ra == "s") GTEST_SKIP() << "cannot make a read-only folder here";
    EXPECT_THAT(ra, ::testing::AnyOf("loi " + os::error_from(EROFS).text(), "loi " + os::error_from(EACCES).text()));
    EXPECT_FALSE(fs::exists(tai_ve / ten_tep));
    EXPECT_FALSE(fs::exists(tmp / ten_tep));
}

TEST_F(ChanDoan, AFailedWriteAnswersTheSystemsText) {
    const fs::path tai_ve = dat_tai_ve();
    fs::create_directories(tai_ve / ten_tep / "trong");
    auto r = xuat();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

}  // namespace
