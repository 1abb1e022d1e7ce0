#include "src/log.hpp"

#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testhost::TempDir;
const auto doc = testhost::doc_tep;


// A log of whole lines, `kich_thuoc` bytes long.
void lap_day(const fs::path& p, std::uintmax_t kich_thuoc) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << std::string(kich_thuoc - 1, 'a') << '\n';
}

class Log : public ::testing::Test {
protected:
    TempDir tmp;
    std::shared_ptr<testhost::TestApp> app = testhost::make_app(tmp.path());
    testhost::ManualClock clock;
    testhost::ScopedClock scoped{clock};
    fs::path vo_log = tmp / "logs" / "vo.log";
    fs::path vo_log_1 = tmp / "logs" / "vo.log.1";
};

TEST_F(Log, LineFormatAndFolderCreation) {
    clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'123)));
    ghi_log(*app, "mo vo 0.1.43 (linux x86_64)");
    ghi_log(*app, "");
    ghi_log(*app, "hai\ndong");
    EXPECT_EQ(doc(vo_log), "[1765000123] mo vo 0.1.43 (linux x86_64)\n[1765000123] \n[1765000123] hai\ndong\n");
}

TEST_F(Log, ClockBefore1970GivesZero) {
    clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(-50)));
    ghi_log(*app, "x");
    EXPECT_EQ(doc(vo_log), "[0] x\n");
}

TEST_F(Log, RotationBoundary) {
    // Exactly at the limit: not moved; the next line goes over it; the line after moves it.
    lap_day(vo_log, kGioiHanLog);
    ghi_log(*app, "mot");
    EXPECT_FALSE(fs::exists(vo_log_1));
    EXPECT_EQ(fs::file_size(vo_log), kGioiHanLog + std::string("[1700000000] mot\n").size());
    ghi_log(*app, "hai");
    EXPECT_TRUE(fs::exists(vo_log_1));
    EXPECT_EQ(fs::file_size(vo_log_1), kGioiHanLog + std::string("[1700000000] mot\n").size());
    EXPECT_EQ(doc(vo_log), "[1700000000] hai\n");
}

TEST_F(Log, RotationReplacesTheOlderGeneration) {
    lap_day(vo_log, kGioiHanLog + 1);
    lap_day(vo_log_1, 10);
    ghi_log(*app, "moi");
    EXPECT_EQ(fs::file_size(vo_log_1), kGioiHanLog + 1);
    EXPECT_EQ(doc(vo_log), "[1700000000] moi\n");
}

TEST_F(Log, FailedMoveAppendsAndRetries) {
    lap_day(vo_log, kGioiHanLog + 1);
    // A non-empty folder in the rotated file's place makes the move fail.
    lap_day(vo_log_1 / "giu", 1);
    ghi_log(*app, "a");
    EXPECT_EQ(fs::file_size(vo_log), kGioiHanLog + 1 + std::string("[1700000000] a\n").size());
    fs::remove_all(vo_log_1);
    ghi_log(*app, "b");
    EXPECT_EQ(doc(vo_log), "[1700000000] b\n");
}

TEST_F(Log, LayTepLogRotatesTheNamedFile) {
    const fs::path may_chay = tmp / "logs" / "may-chay-vo.log";
    lap_day(may_chay, kGioiHanLog + 5);
    EXPECT_EQ(lay_tep_log(*app, "may-chay-vo.log"), may_chay);
    EXPECT_FALSE(fs::exists(may_chay));
    EXPECT_EQ(fs::file_size(tmp / "logs" / "may-chay-vo.log.1"), kGioiHanLog + 5);
    // Never fails, even when the folder cannot be made.
    auto hong = testhost::make_app(tmp / "logs" / "may-chay-vo.log.1");
    EXPECT_EQ(lay_tep_log(*hong, "vo.log"), tmp / "logs" / "may-chay-vo.log.1" / "logs" / "vo.log");
    ghi_log(*hong, "lost");  // silently dropped
}

// A write cut short leaves a line without its end; the next line starts on a
// line of its own instead of being glued to it. A file that ends with its line
// feed, or is empty, gets no blank line.
TEST_F(Log, ALineAfterACutOneStartsOnItsOwnLine) {
    struct Ca {
        const char* ten;
        std::string truoc;
        std::string sau;
    };
    const Ca ca[] = {
        {"cut line", "[1700000000] mot\n[17000", "[1700000000] mot\n[17000\n[1700000000] hai\n"},
        {"whole lines", "[1700000000] mot\n", "[1700000000] mot\n[1700000000] hai\n"},
        {"empty file", "", "[1700000000] hai\n"},
        {"a carriage return is no line end", "x\r", "x\r\n[1700000000] hai\n"},
    };
    for (const auto& c : ca) {
        testhost::ghi_tep(vo_log, c.truoc);
        ghi_log(*app, "hai");
        EXPECT_EQ(doc(vo_log), c.sau) << c.ten;
    }
}

#ifndef _WIN32
// The cut made for real: a file-size limit stops the write inside the line
// (as a full disk does), inside a character too. The part that went in is
// cut off again, back to where that line began, so the log stays whole lines
// of UTF-8; once room is back the next line follows as usual.
TEST_F(Log, AWriteStoppedByAFullFileIsCutBackWhereItsLineBegan) {
    struct Ca {
        const char* ten;
        std::string truoc;     // the file before
        std::string thong_diep;
        std::size_t vua;       // bytes of the line that fit
    };
    const std::string dong_mot = "[1700000000] mot\n";
    const Ca ca[] = {
        {"inside the time", dong_mot, "bi cat", 5},
        // "[1700000000] H" then the first byte of the three of U+1ED3.
        {"inside a character", dong_mot, "H\xe1\xbb\x93 s\xc6\xa1", 15},
        {"all but the line feed", dong_mot, "bi cat", 19},
        // After a line left without its end: back before the added line feed.
        {"after a cut line", "[1700000000] mot\n[17", "hai", 3},
        {"nothing fits", dong_mot, "bi cat", 0},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        testhost::ghi_tep(vo_log, c.truoc);
        struct sigaction bo_qua {}, cu {};
        bo_qua.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGXFSZ, &bo_qua, &cu), 0);
        rlimit truoc{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &truoc), 0);
        rlimit chat = truoc;
        chat.rlim_cur = c.truoc.size() + c.vua;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &chat), 0);
        ghi_log(*app, c.thong_diep);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &truoc), 0);
        ASSERT_EQ(::sigaction(SIGXFSZ, &cu, nullptr), 0);
        EXPECT_EQ(doc(vo_log), c.truoc);
        ghi_log(*app, "ba");
        EXPECT_EQ(doc(vo_log), c.truoc + (c.truoc.ends_with('\n') ? "" : "\n") + "[1700000000] ba\n");
    }
}
#endif

TEST_F(Log, ThreadsNeverMixLinesAndRotateOnce) {
    lap_day(vo_log, kGioiHanLog);
    constexpr int kLuong = 8, kDong = 200;
    std::vector<std::thread> luong;
    for (int t = 0; t < kLuong; ++t)
        luong.emplace_back([&, t] {
            for (int i = 0; i < kDong; ++i) ghi_log(*app, "luong " + std::to_string(t) + " dong " + std::to_string(i));
        });
    for (auto& l : luong) l.join();

    // One rotation: the rotated file is the full original plus exactly one line.
    const std::string cu = doc(vo_log_1);
    ASSERT_GT(cu.size(), kGioiHanLog);
    const std::string duoi = cu.substr(kGioiHanLog);
    const std::regex dong_hop_le(R"(\[1700000000\] luong [0-7] dong [0-9]+\n)");
    EXPECT_TRUE(std::regex_match(duoi, dong_hop_le)) << duoi;

    std::istringstream moi(doc(vo_log));
    std::string dong;
    int dem = 0;
    while (std::getline(moi, dong)) {
        EXPECT_TRUE(std::regex_match(dong + "\n", dong_hop_le)) << dong;
        ++dem;
    }
    EXPECT_EQ(dem, kLuong * kDong - 1);
}

}  // namespace
