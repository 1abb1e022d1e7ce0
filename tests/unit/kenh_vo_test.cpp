// The loopback channel: the shell key, the port file, the request bytes, the
// reply rule, and the probe against a raw TCP stand-in.
#include "src/canh_may_chay/kenh_vo.hpp"

#include "src/tinh_hinh.hpp"
#include "test_host/test_host.hpp"
#include "unit/may_chu_tho.hpp"

#include <gtest/gtest.h>

#include "siphash_vectors.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace {

using testhost::TempDir;

// Turns each int into one char, so values from 0x80 to 0xFF become single high bytes and a 0
// becomes an embedded NUL, none of which a string literal could spell as plainly.
std::string byte_tu(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// ---------------------------------------------------------------- the shell key

TEST(KhoaVo, SipHashCoreMatchesThePublishedVectors) {
    // Key 00..0f; messages 00, 00 01, ..., from the reference implementation's
    // vector table. SipHash-1-3 runs the same core with other round counts.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    // k0 carries key bytes 00..07 read least significant first and k1 carries bytes 08..0f, which
    // is how the hashes take the 16-byte key as two words.
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string message;
    // Bytes 0..14. The prefixes of length 0, 1 and 2 are tail-only inputs, while the full 15 bytes
    // fill one 8-byte block and leave a 7-byte tail.
    for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash24(k0, k1, message.substr(0, 0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(k0, k1, message.substr(0, 1)), 0x74f839c593dc67fdULL);
    EXPECT_EQ(siphash24(k0, k1, message.substr(0, 2)), 0x0d6c8009d9a94f5aULL);
    EXPECT_EQ(siphash24(k0, k1, message), 0xa129ca6149be45e5ULL);
    // Only checks that the 1-3 variant differs from the 2-4 one on the same input; its actual
    // values are pinned by the next test.
    EXPECT_NE(siphash13(k0, k1, message), siphash24(k0, k1, message));
}

// SipHash-1-3, the hash of the shell key, against vectors that a separate
// implementation (tests/tools/siphash.py) computes at build time: every tail
// length, whole blocks, the key's own 20-byte input, other keys.
TEST(KhoaVo, SipHash13MatchesAnIndependentImplementation) {
    // Each entry carries its own key, data and both expected hashes, so the two variants are
    // checked on exactly the same inputs, and a failure names the entry by its length and k0.
    for (const auto& v : vec_siphash::kVectors) {
        EXPECT_EQ(siphash13(v.k0, v.k1, v.data), v.h13) << "length " << v.data.size() << " key " << std::hex << v.k0;
        EXPECT_EQ(siphash24(v.k0, v.k1, v.data), v.h24) << "length " << v.data.size() << " key " << std::hex << v.k0;
    }
}

TEST(KhoaVo, HashedBytesAreTimeThenPidLeastSignificantFirst) {
    // The expected bytes show the layout: the first argument as 8 bytes, the second also as 8
    // bytes (0x99 followed by seven zero bytes), and the third as 4 bytes. Each is least
    // significant byte first, 20 bytes in all.
    const auto tin = tin_khoa_vo(0x1122334455667788ULL, 0x99ULL, 0xA1B2C3D4u);
    const std::string expected =
        byte_tu({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x99, 0, 0, 0, 0, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1});
    // Built from data() and size() so that the zero bytes of the middle field take part in the
    // comparison.
    EXPECT_EQ(std::string(tin.data(), tin.size()), expected);
}

TEST(KhoaVo, KeyIsSixtyFourLowercaseHexAndFreshEachBuild) {
    // 64 hex digits are four 16-digit blocks, one 64-bit hash each.
    const std::regex form("[0-9a-f]{64}");
    const std::string a = lap_khoa_vo();
    const std::string b = lap_khoa_vo();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    // Two builds in a row must differ, so lap_khoa_vo makes a new key on each call rather than
    // returning a cached one.
    EXPECT_NE(a, b);
    // The four blocks come from four keys: no two blocks repeat.
    std::set<std::string> blocks;
    // Blocks start at offsets 0, 16, 32 and 48. A set of size 4 means no two blocks are equal.
    for (int i = 0; i < 4; ++i) blocks.insert(a.substr(static_cast<std::size_t>(16 * i), 16));
    EXPECT_EQ(blocks.size(), 4u);
    // The run's key is fixed once built.
    EXPECT_EQ(&khoa_vo(), &khoa_vo());
    EXPECT_TRUE(std::regex_match(khoa_vo(), form));
}

// ---------------------------------------------------------------- the port file

TEST(CongMayChay, PortFileContents) {
    // text std::nullopt means there is no file at all. port is what cong_tu_tep must return.
    struct Row {
        const char* name;
        std::optional<std::string> text;
        std::uint16_t port;
    };
    // Only a plain non-negative JSON integer from 0 to 65535 under "cong", in an object that is
    // valid UTF-8 with nothing after it, is taken. Every other row yields 50326, including
    // integral-looking 8123.0 and 8e3, and 65536, which would otherwise wrap to 0. The NUL rows
    // use the length constructor (13 bytes of JSON plus NUL, plus "x") because a plain literal
    // would stop at the NUL.
    const Row rows[] = {
        {"missing file", std::nullopt, 50326},
        {"plain port", R"({"cong":8123})", 8123},
        {"other keys ignored", R"({"pid":7,"cong":9000,"x":[1]})", 9000},
        {"white space around", " \n{ \"cong\" : 4000 }\n", 4000},
        {"zero is used as it is", R"({"cong":0})", 0},
        {"highest port", R"({"cong":65535})", 65535},
        {"above 65535 does not wrap", R"({"cong":65536})", 50326},
        {"far above", R"({"cong":18446744073709551615})", 50326},
        {"digits in a text", R"({"cong":"8123"})", 50326},
        {"negative", R"({"cong":-1})", 50326},
        {"fraction", R"({"cong":50326.5})", 50326},
        {"integral fraction", R"({"cong":8123.0})", 50326},
        {"exponent", R"({"cong":8e3})", 50326},
        {"boolean", R"({"cong":true})", 50326},
        {"null", R"({"cong":null})", 50326},
        {"no key", R"({"port":8123})", 50326},
        {"not an object", R"([8123])", 50326},
        {"not JSON", "cong=8123", 50326},
        {"empty file", "", 50326},
        {"not UTF-8", "{\"cong\":8123,\"x\":\"\xff\"}", 50326},
        {"NUL then text", std::string("{\"cong\":8123}\0x", 15), 50326},
        {"NUL alone after it", std::string("{\"cong\":8123}\0", 14), 50326},
    };
    // cong_tu_tep works on the text already read, so these rules are checked without touching the
    // disk.
    for (const auto& row : rows) EXPECT_EQ(cong_tu_tep(row.text), row.port) << row.name;
}

// ---------------------------------------------------------------- the request and the reply

TEST(YeuCauVo, RequestBytesAreExact) {
    // 64 characters, the same length as a real key.
    const std::string key(64, 'a');
    EXPECT_EQ(lap_yeu_cau("GET", "/vo/song", key),
              "GET /vo/song HTTP/1.0\r\nHost: 127.0.0.1\r\nx-ql-vo: " + key + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(lap_yeu_cau("POST", "/vo/tat", key),
              "POST /vo/tat HTTP/1.0\r\nHost: 127.0.0.1\r\nx-ql-vo: " + key + "\r\nContent-Length: 0\r\n\r\n");
}

TEST(TraLoiVo, ReplyAcceptance) {
    struct Row {
        const char* name;
        std::string reply;
        std::optional<std::string> body;
    };
    // The shortest accepted reply; the cap rows are built on it.
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
    // at_cap is exactly kGioiHanTraLoi bytes counting the head, so the cap applies to the whole
    // reply, not only the body. over_cap is one byte more.
    std::string at_cap = ok + std::string(kGioiHanTraLoi - ok.size(), 'x');
    std::string over_cap = at_cap + "x";
    // Accepted: a first line "HTTP/x 200 " with a blank after 200, a head ending at the first CRLF
    // CRLF, and a body that is valid UTF-8 (NUL included). NUL is tolerated in the head. A bare
    // 200, LF LF as the end of the head, any other code, or a 200 outside the status line are
    // refused. So are overlong forms, surrogates, values above U+10FFFF and a cut-off sequence in
    // the body.
    const Row rows[] = {
        {"status line and empty body", ok, ""},
        {"headers and body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"mo\":1}", "{\"mo\":1}"},
        {"body keeps later CR LF CR LF", ok + "a\r\n\r\nb", "a\r\n\r\nb"},
        {"blank after 200, no phrase", "HTTP/1.0 200 \r\n\r\nz", "z"},
        {"first line ended by LF alone", "HTTP/1.0 200 OK\nX: 1\r\n\r\nb", "b"},
        {"NUL in the body is UTF-8", ok + std::string("a\0b", 3), std::string("a\0b", 3)},
        {"NUL in the head", std::string("HTTP/1.0 200 OK\r\nX: \0\r\n\r\nb", 26), "b"},
        {"Vietnamese body", ok + "h\xe1\xbb\x93 s\xc6\xa1", "h\xe1\xbb\x93 s\xc6\xa1"},
        {"exactly at the size cap", at_cap, at_cap.substr(ok.size())},
        {"missing reason phrase", "HTTP/1.0 200\r\n\r\nb", std::nullopt},
        {"missing phrase before a header", "HTTP/1.0 200\r\nX: 1\r\n\r\nb", std::nullopt},
        {"LF LF ends the head", "HTTP/1.0 200 OK\n\nb", std::nullopt},
        {"other status", "HTTP/1.0 404 Not Found\r\n\r\n", std::nullopt},
        {"200 inside a longer code", "HTTP/1.0 2000 OK\r\n\r\n", std::nullopt},
        {"200 only in a later line", "HTTP/1.0 500 Error\r\nX: 200 ok\r\n\r\n", std::nullopt},
        {"empty head", "\r\n\r\nHTTP/1.0 200 OK", std::nullopt},
        {"empty reply", "", std::nullopt},
        {"no header end at all", "HTTP/1.0 200 OK\r\n", std::nullopt},
        {"invalid byte in the body", ok + "\xff", std::nullopt},
        {"overlong two-byte form", ok + "\xc0\xaf", std::nullopt},
        {"overlong three-byte form", ok + "\xe0\x80\xaf", std::nullopt},
        {"surrogate", ok + "\xed\xa0\x80", std::nullopt},
        {"above U+10FFFF", ok + "\xf4\x90\x80\x80", std::nullopt},
        {"truncated sequence at the end", ok + "\xe1\xbb", std::nullopt},
        {"over the size cap", over_cap, std::nullopt},
    };
    // doc_tra_loi returns the body after the first CRLF CRLF, or std::nullopt when any rule fails.
    for (const auto& row : rows) EXPECT_EQ(doc_tra_loi(row.reply), row.body) << row.name;
}

TEST(TinMayChay, BodyCounts) {
    struct Row {
        const char* name;
        std::string body;
        std::optional<TinMayChay> tin;
    };
    // TinMayChay{a, b} takes a from "mo" and b from "chay". Any single JSON value is accepted, and
    // a missing, negative, fractional or text count reads as 0. Only text that is not exactly one
    // JSON value gives std::nullopt, including "{} {}" and content after a NUL.
    const Row rows[] = {
        {"both counts", R"({"mo":3,"chay":2})", TinMayChay{3, 2}},
        {"white space around", " {\"mo\":1} \n", TinMayChay{1, 0}},
        {"mo missing", R"({"chay":4})", TinMayChay{0, 4}},
        {"negative", R"({"mo":-1,"chay":-2})", TinMayChay{0, 0}},
        {"fraction", R"({"mo":2.0,"chay":1.5})", TinMayChay{0, 0}},
        {"text", R"({"mo":"3"})", TinMayChay{0, 0}},
        {"array counts as JSON", "[]", TinMayChay{0, 0}},
        {"literal counts as JSON", "true", TinMayChay{0, 0}},
        {"not JSON", "alive", std::nullopt},
        {"empty body", "", std::nullopt},
        {"two values", "{} {}", std::nullopt},
        {"NUL then text", std::string("{\"mo\":1}\0x", 10), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(doc_tin_may_chay(row.body), row.tin) << row.name;
}

// ---------------------------------------------------------------- over a socket

class KenhVo : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own app over a fresh temporary directory, so the port file and state
        // never carry over between tests.
        app = testhost::make_app(dir.path());
        tinh_hinh = std::make_shared<TinhHinh>();
        // Managed by the app, so the channel functions find the same TinhHinh the tests read.
        app->manage(tinh_hinh);
        // Writes this server's port where gui_qua_cong looks for it. The tests that start a second
        // server overwrite it the same way.
        server.ghi_cong(dir.path());
    }

    // Declared first, so it is built before and destroyed after app and server, which use its
    // path.
    TempDir dir;
    std::shared_ptr<testhost::TestApp> app;
    std::shared_ptr<TinhHinh> tinh_hinh;
    thu::MayChuTho server;
};

TEST_F(KenhVo, SendsTheExactBytesToThePortOfTheFile) {
    server.dat("POST /vo/tat", thu::tra_loi_200("da nhan"));
    // The last argument is the time-out in seconds, as the time-out test below bears out with 1
    // and a wait of at least 1000 ms.
    EXPECT_EQ(gui_qua_cong(*app, "POST", "/vo/tat", 3), "da nhan");
    ASSERT_EQ(server.yeu_cau().size(), 1u);
    // The bytes received equal lap_yeu_cau with the run's key, so sending adds nothing and drops
    // nothing.
    EXPECT_EQ(server.yeu_cau()[0], lap_yeu_cau("POST", "/vo/tat", khoa_vo()));
}

TEST_F(KenhVo, ReadsThePortAfreshForEveryRequest) {
    thu::MayChuTho second;
    second.dat("GET /may-nay", thu::tra_loi_200("hai"));
    server.dat("GET /may-nay", thu::tra_loi_200("mot"));
    // second already listens, but the port file still names server, so "mot" proves the file is
    // what chooses the peer.
    EXPECT_EQ(gui_qua_cong(*app, "GET", "/may-nay", 1), "mot");
    second.ghi_cong(dir.path());
    // Once the file is rewritten, the very next request reaches second, so the port is not cached
    // between requests.
    EXPECT_EQ(gui_qua_cong(*app, "GET", "/may-nay", 1), "hai");
}

TEST_F(KenhVo, FailuresGiveNoAnswer) {
    // A closed connection, bytes that are not HTTP, and a non-200 reply each end as std::nullopt
    // rather than an error.
    server.dat("GET /dong", thu::dong());
    server.dat("GET /rac", thu::tra_loi("\x16\x03\x01 garbage"));
    server.dat("GET /404", thu::tra_loi("HTTP/1.0 403 Forbidden\r\n\r\n"));
    EXPECT_EQ(gui_qua_cong(*app, "GET", "/dong", 1), std::nullopt);
    EXPECT_EQ(gui_qua_cong(*app, "GET", "/rac", 1), std::nullopt);
    EXPECT_EQ(gui_qua_cong(*app, "GET", "/404", 1), std::nullopt);

    // Port 0 names nothing to connect to.
    std::ofstream(dir / "config.json") << R"({"cong":0})";
    // With port 0 in the file the request fails at once and gives no answer.
    EXPECT_EQ(gui_qua_cong(*app, "GET", "/may-nay", 1), std::nullopt);
}

// The channel waits in real time (the kernel's), measured here in this
// process, where the time-out runs: the lower bounds are exact; the upper
// bounds only tell a bounded wait from one the peer can stretch.
TEST_F(KenhVo, TheTimeOutBoundsTheWholeRequest) {
    using std::chrono::milliseconds;
    const std::string dau = "HTTP/1.0 200 OK\r\n\r\n";
    // Sends part of a body and then stays silent, so only the time-out can end the read.
    server.dat("GET /vo/song", thu::im_lang(dau + "{\"mo\":"));
    // Every byte comes well within the time-out, the whole reply takes 12 s.
    server.dat("GET /may-nay", thu::nho_giot(dau + std::string(200, 'x'), milliseconds(60)));
    for (const char* duong : {"/vo/song", "/may-nay"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(gui_qua_cong(*app, "GET", duong, 1), std::nullopt) << duong;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, milliseconds(1000)) << duong;
        EXPECT_LT(waited, milliseconds(6000)) << duong;
    }
}

// The probe's two requests have 3 s each.
TEST_F(KenhVo, TheProbeGivesEachPathThreeSeconds) {
    using std::chrono::milliseconds;
    struct Row {
        const char* name;
        thu::PhanUng song;
        thu::PhanUng may_nay;
        std::optional<std::uint64_t> result;
    };
    // hoi_may_chay asks /vo/song and then /may-nay. In the first row the silent /vo/song costs 3 s
    // before /may-nay answers. In the second the refusal is instant and the silent /may-nay costs
    // 3 s. Either way the wait is at least 3000 ms and under 6000.
    const Row rows[] = {
        {"/vo/song silent, /may-nay answers", thu::im_lang(), thu::tra_loi_200(""), kSoHoSoKhongRo},
        {"/vo/song refused, /may-nay silent", thu::dong(), thu::im_lang(), std::nullopt},
    };
    for (const auto& row : rows) {
        thu::MayChuTho engine;
        // A fresh server per row rewrites the port file, taking the place of the fixture's server
        // for this row.
        engine.ghi_cong(dir.path());
        engine.dat("GET /vo/song", row.song);
        engine.dat("GET /may-nay", row.may_nay);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(hoi_may_chay(*app), row.result) << row.name;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, milliseconds(3000)) << row.name;
        EXPECT_LT(waited, milliseconds(6000)) << row.name;
        // duong_dan lists request lines in the order they arrived, so this also shows the probe
        // goes on to /may-nay.
        EXPECT_EQ(engine.duong_dan(), (std::vector<std::string>{"GET /vo/song", "GET /may-nay"})) << row.name;
    }
}

TEST_F(KenhVo, ProbeOutcomes) {
    struct Row {
        const char* name;
        std::optional<thu::PhanUng> song;
        std::optional<thu::PhanUng> may_nay;
        std::optional<std::uint64_t> result;
        std::uint64_t slot;  // so_ho_so_mo afterwards, starting from 42
        std::vector<std::string> asked;
    };
    // slot is so_ho_so_mo after the probe. A JSON body sets it to the count, and a non-JSON body
    // leaves 42 and stops there without asking /may-nay. When /vo/song gives nothing, it becomes
    // kSoHoSoKhongRo whether or not /may-nay answers.
    const Row rows[] = {
        {"count given", thu::tra_loi_200(R"({"mo":3,"chay":0})"), std::nullopt, 3, 3, {"GET /vo/song"}},
        {"count missing", thu::tra_loi_200(R"({"chay":1})"), std::nullopt, 0, 0, {"GET /vo/song"}},
        {"count negative", thu::tra_loi_200(R"({"mo":-3})"), std::nullopt, 0, 0, {"GET /vo/song"}},
        {"count with fraction", thu::tra_loi_200(R"({"mo":2.0})"), std::nullopt, 0, 0, {"GET /vo/song"}},
        {"body not JSON: not alive, no fallback", thu::tra_loi_200("ok"), thu::tra_loi_200(""), std::nullopt, 42,
         {"GET /vo/song"}},
        {"only /may-nay answers", std::nullopt, thu::tra_loi_200(""), kSoHoSoKhongRo, kSoHoSoKhongRo,
         {"GET /vo/song", "GET /may-nay"}},
        {"neither answers", std::nullopt, std::nullopt, std::nullopt, kSoHoSoKhongRo,
         {"GET /vo/song", "GET /may-nay"}},
    };
    for (const auto& row : rows) {
        thu::MayChuTho engine;
        engine.ghi_cong(dir.path());
        if (row.song) engine.dat("GET /vo/song", *row.song);
        if (row.may_nay) engine.dat("GET /may-nay", *row.may_nay);
        // Reset per row so a row that must leave the value alone shows 42 rather than an earlier
        // row's result.
        tinh_hinh->so_ho_so_mo = 42;
        EXPECT_EQ(hoi_may_chay(*app), row.result) << row.name;
        EXPECT_EQ(tinh_hinh->so_ho_so_mo.load(), row.slot) << row.name;
        EXPECT_EQ(engine.duong_dan(), row.asked) << row.name;
    }
}

TEST_F(KenhVo, ThreadsStartingTogetherSendTheSameKey) {
    server.dat("GET /may-nay", thu::tra_loi_200(""));
    std::vector<std::thread> threads;
    // Four threads send at once with a 3 s time-out. All are joined before the server's log is
    // read.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)gui_qua_cong(*app, "GET", "/may-nay", 3); });
    for (auto& t : threads) t.join();
    const auto requests = server.yeu_cau();
    ASSERT_EQ(requests.size(), 4u);
    // Captures the key from the header of each recorded request.
    const std::regex header("x-ql-vo: ([0-9a-f]{64})\r\n");
    std::set<std::string> keys;
    for (const auto& r : requests) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r, m, header)) << r;
        keys.insert(m[1]);
    }
    // One distinct key among four concurrent requests: they all use the one stored key.
    EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
