// Engine launch and stop: the manifest, the runtime choice, and the launch and
// stop of the stand-in engine on the test host (on Linux and, under wine, on
// the Windows OS layer).
#include "src/canh_may_chay/may_chay.hpp"

#include "platform/os_net.hpp"
#include "src/canh_may_chay/kenh_vo.hpp"
#include "test_host/scoped_env.hpp"
#include "test_host/test_host.hpp"
#include "unit/may_chay_thu.hpp"
#include "unit/may_chu_tho.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;
using thu::doc_tep;
using thu::ghi_tep;

std::string sha256_cua(const std::string& bytes) {
    if (sodium_init() < 0) return {};
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return hex;
}

std::string in_hoa(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// ---------------------------------------------------------------- the manifest

TEST(GoiMayChay, VersionTextTest) {
    EXPECT_TRUE(kiem_chuoi_ban(""));
    EXPECT_TRUE(kiem_chuoi_ban("20.11.1"));
    EXPECT_TRUE(kiem_chuoi_ban(".."));
    EXPECT_FALSE(kiem_chuoi_ban("20a"));
    EXPECT_FALSE(kiem_chuoi_ban("-1"));
    EXPECT_FALSE(kiem_chuoi_ban("1 "));
    EXPECT_EQ(cat_chu_v("v20"), "20");
    EXPECT_EQ(cat_chu_v("v"), "");
}

TEST(GoiMayChay, ManifestReading) {
    const fs::path data = "/du-lieu";
    struct Row {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::string> node;  // the accepted version, none: no manifest
    };
    const Row rows[] = {
        {"three numbers", R"({"node":"v20.11.1","node_sha256":"ab"})", "v20.11.1"},
        {"other keys ignored", R"({"ban":"1","node":"v18","node_sha256":""})", "v18"},
        {"v alone", R"({"node":"v","node_sha256":"ab"})", "v"},
        {"twenty bytes", R"({"node":"v1234567890123456789","node_sha256":"ab"})", "v1234567890123456789"},
        {"twenty-one bytes", R"({"node":"v12345678901234567890","node_sha256":"ab"})", std::nullopt},
        {"no leading v", R"({"node":"20.11.1","node_sha256":"ab"})", std::nullopt},
        {"upper-case V", R"({"node":"V20.11.1","node_sha256":"ab"})", std::nullopt},
        {"letter after v", R"({"node":"v20.1a","node_sha256":"ab"})", std::nullopt},
        {"dash after v", R"({"node":"v-20","node_sha256":"ab"})", std::nullopt},
        {"path in the version", R"({"node":"v../../x","node_sha256":"ab"})", std::nullopt},
        {"empty node", R"({"node":"","node_sha256":"ab"})", std::nullopt},
        {"node not a text", R"({"node":20,"node_sha256":"ab"})", std::nullopt},
        {"no node_sha256", R"({"node":"v20.11.1"})", std::nullopt},
        {"node_sha256 not a text", R"({"node":"v20.11.1","node_sha256":1})", std::nullopt},
        {"not an object", R"(["v20"])", std::nullopt},
        {"not JSON", "node=v20", std::nullopt},
        {"NUL then text", std::string(R"({"node":"v20","node_sha256":"ab"})") + std::string("\0x", 2), std::nullopt},
        {"not UTF-8", "{\"node\":\"v20\",\"node_sha256\":\"\xff\"}", std::nullopt},
        {"unreadable", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        auto goi = doc_goi_tu_van_ban(row.text, data);
        ASSERT_EQ(goi.has_value(), row.node.has_value()) << row.name;
        if (!goi) continue;
        EXPECT_EQ(goi->node, *row.node) << row.name;
        EXPECT_EQ(goi->thu_muc, data / "may-chay" / "node" / *row.node) << row.name;
    }
}

// ---------------------------------------------------------------- the runtime choice

TEST(ChonNode, RuntimeSelectionMatrix) {
    testhost::TempDir dir;
    const fs::path vo = dir / "vo";
    ghi_tep(vo / kTenNode, "shell runtime");
    const std::string runtime = "package runtime bytes";
    const std::string good = sha256_cua(runtime);

    struct Row {
        const char* name;
        bool manifest;
        bool hong;
        bool present;
        std::string sha;
        bool package;
    };
    const Row rows[] = {
        {"usable package", true, false, true, good, true},
        {"checksum in capitals", true, false, true, in_hoa(good), true},
        {"checksum differs", true, false, true, sha256_cua("other"), false},
        {"checksum empty", true, false, true, "", false},
        {"marked failed", true, true, true, good, false},
        {"runtime missing", true, false, false, good, false},
        {"marked and missing", true, true, false, good, false},
        {"no manifest", false, false, true, good, false},
    };
    int i = 0;
    for (const auto& row : rows) {
        const fs::path folder = dir / ("goi-" + std::to_string(i++));
        fs::create_directories(folder);
        if (row.present) ghi_tep(folder / kTenNode, runtime);
        if (row.hong) ghi_tep(folder / "hong", "hong");
        std::optional<GoiMayChay> goi;
        if (row.manifest) goi = GoiMayChay{folder, "v20", row.sha};
        auto chon = chon_node(goi, vo);
        ASSERT_TRUE(chon) << row.name << ": " << chon.error();
        EXPECT_EQ(chon->cua_goi, row.package) << row.name;
        EXPECT_EQ(chon->node, row.package ? folder / kTenNode : vo / kTenNode) << row.name;
    }
}

TEST(ChonNode, WithoutAnyRuntimeTheLaunchGetsItsErrorText) {
    testhost::TempDir dir;
    auto missing = chon_node(std::nullopt, dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "thieu Node dong kem (" + os::path_text(dir / kTenNode) + ")");

    auto no_folder = chon_node(std::nullopt, fs::path());
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "khong xac dinh duoc thu muc app");

    // The system cannot tell where the executable is: its error, never a
    // "node" from the working folder.
    const fs::path cu = fs::current_path();
    fs::current_path(dir.path());
    ghi_tep(dir / kTenNode, "a runtime someone left here");
    auto unknown = chon_node(std::nullopt, std::unexpected(std::string("No such file or directory (os error 2)")));
    fs::current_path(cu);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- launch

class BatMayChay : public ::testing::Test {
protected:
    thu::MoiTruongThu env;
};

TEST_F(BatMayChay, StartsTheEngineWithTheExactEnvironment) {
    const fs::path env_file = env.goc / "moi-truong.json";
    env.dieu_khien({{"ghi_moi_truong", env_file.string()}});
    env.cau_hinh({{"nut", "nut-7"}, {"token", "tk-7"}, {"trung_tam", "https://rieng.vi-du.test//"}});
    // A name the shell sets itself is replaced, not repeated.
    std::optional<testhost::ScopedEnv> cu(std::in_place, "QL_NUT", "cu");
    auto result = bat_may_chay(*env.app, *env.tinh_hinh);
    cu.reset();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(thu::cho_that([&] { return fs::exists(env_file); }));

    const auto pairs = nlohmann::json::parse(doc_tep(env_file));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& p : pairs) {
#ifdef _WIN32
        // Wine puts variables of its own loader after the block a process is
        // given; they are not the shell's.
        const auto name = p[0].get<std::string>();
        if (name.starts_with("WINE") || name == "SystemDrive" || name == "SystemRoot") continue;
#endif
        seen.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
    const std::vector<std::pair<std::string, std::string>> ours = {
        {"QL_TRUNG_TAM_URL", "https://rieng.vi-du.test"},
        {"QL_NUT", "nut-7"},
        {"QL_TOKEN", "tk-7"},
        {"QL_HOME", os::path_text(fs::absolute(env.du_lieu))},
        {"QL_THEO_CHA", "1"},
        {"QL_APP_BAN", env.app->context().version},
        {"QL_KHOA_VO", khoa_vo()},
    };
    ASSERT_GE(seen.size(), ours.size());
    EXPECT_EQ(std::vector(seen.end() - 7, seen.end()), ours);
    // The shell's own environment comes first and is passed whole (Windows
    // spells names in any case).
    const auto path_value = os::process_environment().get("PATH");
    ASSERT_TRUE(path_value);
    const auto same_name = [](std::string a, std::string b) {
#ifdef _WIN32
        for (auto* text : {&a, &b})
            std::transform(text->begin(), text->end(), text->begin(), [](unsigned char c) { return std::toupper(c); });
#endif
        return a == b;
    };
    EXPECT_NE(std::find_if(seen.begin(), seen.end() - 7,
                           [&](const auto& p) { return same_name(p.first, "PATH") && p.second == *path_value; }),
              seen.end() - 7);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& p) { return same_name(p.first, "QL_NUT"); }), 1);

    const long pid = env.pid_con();
    EXPECT_EQ(env.log(), std::vector<std::string>{"bat may chay pid " + std::to_string(pid)});
    ASSERT_EQ(env.so_su_kien("may-chay-doi"), 1u);
    EXPECT_EQ(env.app->emitted().back().payload, nlohmann::json(true));
    EXPECT_TRUE(env.lay_kiem_node().empty());

    // The engine's output goes to its own log; it answers the key it was given.
    const std::string output = doc_tep(env.du_lieu / "logs" / "may-chay-vo.log");
    EXPECT_NE(output.find("may chay thu bat dau pid " + std::to_string(pid)), std::string::npos);
#ifdef _WIN32
    // Started without a console window (under wine a console child reports
    // none either way; Windows itself would give it one).
    EXPECT_NE(output.find("\nno-console-window\n"), std::string::npos) << output;
#endif
    ASSERT_TRUE(env.cho_may_chay_nghe());
    EXPECT_EQ(hoi_may_chay(*env.app), 0u);
}

TEST_F(BatMayChay, LaunchesRacingFromSeveralThreadsStartOneEngine) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back([&] { (void)bat_may_chay(*env.app, *env.tinh_hinh); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(env.cho_may_chay_nghe());
    // A later one finds the engine answering.
    EXPECT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
    EXPECT_EQ(env.log(), std::vector<std::string>{"bat may chay pid " + std::to_string(env.pid_con())});
    EXPECT_EQ(env.so_su_kien("may-chay-doi"), 1u);
}

TEST_F(BatMayChay, AnEndedChildIsReplacedARunningOneIsNot) {
    // An engine that crashes at start.
    env.dieu_khien({{"che_do", "sap"}});
    ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
    const long crashed = env.pid_con();
    ASSERT_TRUE(thu::cho_that([&] { return thu::da_ket_thuc(crashed); }));

    // The next attempt discards it and starts another, which hangs: it runs
    // but never answers.
    env.dieu_khien({{"che_do", "treo"}});
    ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
    const long hanging = env.pid_con();
    EXPECT_NE(hanging, crashed);
    ASSERT_TRUE(env.cho_may_chay_nghe());

    // A running child is never replaced, answering or not. The probe is not
    // even made: a hanging engine would cost it 6 s.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(env.pid_con(), hanging);
    EXPECT_EQ(env.log(), (std::vector<std::string>{"bat may chay pid " + std::to_string(crashed),
                                                   "bat may chay pid " + std::to_string(hanging)}));
    EXPECT_EQ(env.so_su_kien("may-chay-doi"), 2u);
}

TEST_F(BatMayChay, TheStandInAnswersOnlyTheKeyItWasGiven) {
    struct Row {
        const char* mode;
        std::optional<std::string> body;  // of GET /vo/song over the channel
    };
    const Row rows[] = {
        {"binh_thuong", R"({"mo":4,"chay":1})"},
        {"khong_json", "con song"},
        {"rac", std::nullopt},
        {"ngat", std::nullopt},  // stalls: no answer after the 1 s time-out
    };
    env.dieu_khien({{"song", {{"mo", 4}, {"chay", 1}}}});
    ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
    ASSERT_TRUE(env.cho_may_chay_nghe());
    for (const auto& row : rows) {
        env.dieu_khien({{"che_do", row.mode}, {"song", {{"mo", 4}, {"chay", 1}}}});
        EXPECT_EQ(gui_qua_cong(*env.app, "GET", "/vo/song", 1), row.body) << row.mode;
    }

    // Another key is refused, so the answers above prove the key the engine got.
    env.dieu_khien(nlohmann::json::object());
    auto stream = os::connect_loopback(doc_cong_may_chay(*env.app), std::chrono::seconds(3));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->send_all(lap_yeu_cau("GET", "/vo/song", std::string(64, '0'))));
    auto reply = stream->read_to_end(kGioiHanTraLoi);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 403 ")) << *reply;
}

TEST(BatMayChayKhong, CasesThatStartNothing) {
    thu::MayChuTho answering;
    answering.dat("GET /vo/song", thu::tra_loi_200(R"({"mo":0,"chay":0})"));
    struct Row {
        const char* name;
        std::function<void(thu::MoiTruongThu&)> arrange;
        bool stop_rearmed;
        bool error;
    };
    const Row rows[] = {
        {"empty token", [](auto& e) { e.cau_hinh({{"nut", "n"}, {"token", ""}}); }, true, false},
        {"program exiting", [](auto& e) { e.tinh_hinh->dang_thoat = true; }, false, false},
        {"engine already answers", [&](auto& e) { answering.ghi_cong(e.du_lieu); }, true, false},
        {"no runtime beside the shell", [](auto& e) { fs::remove(e.vo / kTenNode); }, true, true},
    };
    for (const auto& row : rows) {
        thu::MoiTruongThu e;
        e.tinh_hinh->da_tat_may_chay = true;
        row.arrange(e);
        auto result = bat_may_chay(*e.app, *e.tinh_hinh);
        if (row.error) {
            ASSERT_FALSE(result) << row.name;
            EXPECT_EQ(result.error(), "thieu Node dong kem (" + os::path_text(e.vo / kTenNode) + ")") << row.name;
        } else {
            EXPECT_TRUE(result) << row.name;
        }
        EXPECT_EQ(e.pid_con(), 0) << row.name;
        EXPECT_TRUE(e.log().empty()) << row.name;
        EXPECT_EQ(e.so_su_kien("may-chay-doi"), 0u) << row.name;
        EXPECT_EQ(e.tinh_hinh->da_tat_may_chay.load(), !row.stop_rearmed) << row.name;
    }
}

// The engine's output file is rotated at each launch when it is over
// 5,242,880 bytes, before the child's output is appended.
TEST(BatMayChayLog, TheOutputFileIsRotatedAtALaunchWhenOverTheLimit) {
    struct Row {
        const char* name;
        std::size_t size;
        bool rotated;
    };
    for (const Row row : {Row{"at the limit", 5'242'880, false}, Row{"one byte over", 5'242'881, true}}) {
        SCOPED_TRACE(row.name);
        thu::MoiTruongThu env;
        const fs::path tep = env.du_lieu / "logs" / "may-chay-vo.log";
        ghi_tep(env.du_lieu / "logs" / "may-chay-vo.log.1", "older generation");
        ghi_tep(tep, std::string(row.size, 'x'));
        ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
        ASSERT_TRUE(env.cho_may_chay_nghe());
        const std::string dong = "may chay thu bat dau pid " + std::to_string(env.pid_con());
        if (row.rotated) {
            EXPECT_EQ(fs::file_size(env.du_lieu / "logs" / "may-chay-vo.log.1"), row.size);
            EXPECT_EQ(doc_tep(tep).find(dong), 0u);  // a new file, the child's output first
        } else {
            EXPECT_EQ(doc_tep(env.du_lieu / "logs" / "may-chay-vo.log.1"), "older generation");
            EXPECT_EQ(doc_tep(tep).find(dong), row.size);  // appended
        }
        tat_may_chay(*env.app);
    }
}

TEST_F(BatMayChay, WithoutAResourceFolderTheHostsErrorIsReturned) {
    env.app->set_resource_dir(std::unexpected(std::string("No such file or directory (os error 2)")));
    EXPECT_EQ(bat_may_chay(*env.app, *env.tinh_hinh), std::unexpected(std::string("No such file or directory (os error 2)")));
    EXPECT_EQ(env.pid_con(), 0);
    EXPECT_TRUE(env.log().empty());
}

TEST_F(BatMayChay, AFailedStartIsLoggedAndReturned) {
    // A runtime that cannot be executed.
    fs::remove(env.vo / kTenNode);
    ghi_tep(env.vo / kTenNode, "not a program");
    auto result = bat_may_chay(*env.app, *env.tinh_hinh);
    ASSERT_FALSE(result);
#ifdef _WIN32
    EXPECT_EQ(result.error(), "khong bat duoc may chay: " + os::error_from(ERROR_BAD_EXE_FORMAT).text());
#else
    EXPECT_EQ(result.error(), "khong bat duoc may chay: Permission denied (os error 13)");
#endif
    EXPECT_EQ(env.log(), std::vector<std::string>{result.error()});
    EXPECT_EQ(env.pid_con(), 0);
    EXPECT_EQ(env.so_su_kien("may-chay-doi"), 0u);
}

TEST_F(BatMayChay, ANulInAnEnvironmentValueRefusesTheLaunch) {
    env.cau_hinh(nlohmann::json::parse(R"({"nut":"nut\u0000-1","token":"tk-1"})"));
    auto result = bat_may_chay(*env.app, *env.tinh_hinh);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("khong bat duoc may chay: "), std::string::npos);
    EXPECT_NE(result.error().find("QL_NUT holds a NUL character"), std::string::npos) << result.error();
    EXPECT_EQ(env.pid_con(), 0);
    EXPECT_EQ(env.so_su_kien("may-chay-doi"), 0u);
}

// ---------------------------------------------------------------- the package runtime

// Package runtimes: one that runs the engine and one that ends at once with
// an error; scripts on Linux, programs under wine (the stand-in engine and
// the child probe, which ends at once when it is given a script's path).
std::string goi_chay() {
#ifdef _WIN32
    return doc_tep(thu::node_thu());
#else
    return "#!/bin/sh\nexec /usr/bin/node \"$@\"\n";
#endif
}
std::string goi_chet() {
#ifdef _WIN32
    return doc_tep(os::executable_folder().value() / "child_probe.exe");
#else
    return "#!/bin/sh\nexit 1\n";
#endif
}

class NodeCuaGoi : public ::testing::Test {
protected:
    // A package runtime of the given bytes, named in a manifest with its true
    // checksum.
    fs::path cai_goi(const std::string& runtime) {
        const fs::path folder = env.du_lieu / "may-chay" / "node" / "v20.11.1";
        ghi_tep(folder / kTenNode, runtime);
#ifndef _WIN32
        ::chmod((folder / kTenNode).c_str(), 0755);
#endif
        ghi_tep(env.du_lieu / "may-chay" / kThuMucNenTang / "gm.json",
                nlohmann::json{{"node", "v20.11.1"}, {"node_sha256", sha256_cua(runtime)}}.dump());
        return folder;
    }

    // A package runtime that ends at once, launched and ended: its folder and
    // the ended child's pid; the package-node check was handed out, once.
    void bat_goi_chet(fs::path& folder, long& dead) {
        folder = cai_goi(goi_chet());
        ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
        dead = env.pid_con();
        ASSERT_TRUE(thu::cho_that([&] { return thu::da_ket_thuc(dead); }));
        ASSERT_EQ(env.lay_kiem_node().size(), 1u);
    }

    thu::MoiTruongThu env;
};

TEST_F(NodeCuaGoi, AWorkingPackageRuntimeRunsAndIsCheckedLater) {
    cai_goi(goi_chay());
    ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
    EXPECT_EQ(env.log(), std::vector<std::string>{"bat may chay pid " + std::to_string(env.pid_con()) +
                                                  " (node cua goi)"});
    auto checks = env.lay_kiem_node();
    ASSERT_EQ(checks.size(), 1u);

    // 25 s later the runtime still runs: nothing happens.
    ASSERT_TRUE(env.cho_may_chay_nghe());
    testhost::ManualClock clock(true);
    testhost::ScopedClock scoped(clock);
    const auto before = clock.steady_now();
    checks[0]();
    EXPECT_EQ(clock.steady_now() - before, std::chrono::seconds(25));
    EXPECT_EQ(env.log().size(), 1u);
    EXPECT_FALSE(fs::exists(env.du_lieu / "may-chay" / "node" / "v20.11.1" / "hong"));
}

// The check's own probe: the package's child has ended, but an engine answers
// on the port (one the check did not start): nothing is marked or started.
TEST_F(NodeCuaGoi, AnEndedChildWhileTheEngineAnswersMarksNothing) {
    fs::path folder;
    long dead = 0;
    ASSERT_NO_FATAL_FAILURE(bat_goi_chet(folder, dead));

    thu::MayChuTho engine;
    engine.ghi_cong(env.du_lieu);
    engine.dat("GET /vo/song", thu::tra_loi_200(R"({"mo":0,"chay":0})"));
    kiem_node_goi(*env.app);
    EXPECT_EQ(engine.duong_dan(), std::vector<std::string>{"GET /vo/song"});
    EXPECT_FALSE(fs::exists(folder / "hong"));
    EXPECT_EQ(env.log().size(), 1u);  // the launch's line alone
    EXPECT_EQ(env.so_su_kien("may-chay-doi"), 1u);  // no second launch
    EXPECT_TRUE(env.lay_kiem_node().empty());
}

TEST_F(NodeCuaGoi, APackageRuntimeThatDiesIsMarkedAndTheShellsRuns) {
    fs::path folder;
    long dead = 0;
    ASSERT_NO_FATAL_FAILURE(bat_goi_chet(folder, dead));

    kiem_node_goi(*env.app);
    EXPECT_EQ(doc_tep(folder / "hong"), "hong");
    const auto lines = env.log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "bat may chay pid " + std::to_string(dead) + " (node cua goi)");
    EXPECT_EQ(lines[1], "node cua goi khong chay duoc - danh dau " + os::path_text(folder / "hong") +
                            " , quay ve node trong vo");
    EXPECT_EQ(lines[2], "bat may chay pid " + std::to_string(env.pid_con()));
    EXPECT_NE(env.pid_con(), dead);
    EXPECT_EQ(env.so_su_kien("may-chay-doi"), 2u);
    EXPECT_TRUE(env.lay_kiem_node().empty());
}

TEST_F(NodeCuaGoi, ARuntimeWhoseChecksumDiffersIsNotRun) {
    cai_goi(goi_chay());
    ghi_tep(env.du_lieu / "may-chay" / "node" / "v20.11.1" / kTenNode, goi_chay() + "# changed\n");
    ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
    EXPECT_EQ(env.log(), std::vector<std::string>{"bat may chay pid " + std::to_string(env.pid_con())});
    EXPECT_TRUE(env.lay_kiem_node().empty());
}

// ---------------------------------------------------------------- stop

class TatMayChay : public ::testing::Test {
protected:
    void khoi_dong(const nlohmann::json& control, bool listens = true) {
        env.dieu_khien(control);
        ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
        if (listens) {
            ASSERT_TRUE(env.cho_may_chay_nghe());
        }
        pid = env.pid_con();
    }
    std::vector<std::string> stop_lines() const {
        std::vector<std::string> out;
        for (const auto& line : env.log())
            if (line.starts_with("tat may chay")) out.push_back(line);
        return out;
    }

    thu::MoiTruongThu env;
    long pid = 0;
};

TEST_F(TatMayChay, AChildEndingTwoSecondsLaterIsSeenWithinATick) {
    khoi_dong({{"tat", "o_lai"}});
    // The child ends when the stop's clock reaches 2 s.
    const long child = pid;
    thu::DongHoKichBan clock(std::chrono::seconds(2), [child] {
        thu::ket_thuc_tu_ngoai(child);
        thu::cho_that([child] { return thu::da_ket_thuc(child); });
    });
    testhost::ScopedClock scoped(clock);
    tat_may_chay(*env.app);
    EXPECT_EQ(stop_lines(), std::vector<std::string>{"tat may chay em qua cong (2000 ms)"});
    EXPECT_EQ(env.pid_con(), 0);
    EXPECT_TRUE(env.tinh_hinh->dung_canh_may_chay.load());
}

TEST_F(TatMayChay, AChildThatNeverEndsIsTerminatedAfterEightSeconds) {
    khoi_dong({{"tat", "o_lai"}});
    thu::DongHoKichBan clock;
    testhost::ScopedClock scoped(clock);
    tat_may_chay(*env.app);
    EXPECT_EQ(stop_lines(), std::vector<std::string>{"tat may chay em qua cong (8000 ms)"});
    EXPECT_EQ(env.pid_con(), 0);
    // Terminated and reaped: the pid is gone.
    EXPECT_FALSE(thu::con_tien_trinh(pid));
}

TEST_F(TatMayChay, AnUnansweredStopTerminatesAtOnceAndLogsNothing) {
    // Running but unreachable: "/vo/tat" gets no answer.
    khoi_dong({{"che_do", "im"}}, false);
    thu::DongHoKichBan clock;
    testhost::ScopedClock scoped(clock);
    const auto start = std::chrono::steady_clock::now();
    tat_may_chay(*env.app);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(stop_lines().empty());
    EXPECT_EQ(clock.da_qua(), std::chrono::nanoseconds(0));
    EXPECT_FALSE(thu::con_tien_trinh(pid));
}

// A second stop while the first still gives the engine its time (the exit
// event while the shutdown thread stops): it returns only once the child is
// gone, never with the engine left running behind a process about to end.
TEST_F(TatMayChay, AStopWhileAnotherWaitsReturnsOnlyOnceTheChildIsGone) {
    khoi_dong({{"tat", "o_lai"}});
    const long child = pid;
    std::atomic<bool> second_returned{false};
    std::atomic<bool> alive_at_return{true};
    std::thread second;
    // One second into the first stop's wait, the second call comes.
    thu::DongHoKichBan clock(std::chrono::seconds(1), [&] {
        second = std::thread([&] {
            tat_may_chay(*env.app);
            alive_at_return = thu::con_tien_trinh(child) || env.pid_con() != 0;
            second_returned = true;
        });
        // Time for a second call that returns at once to do so while the
        // first still waits; one that waits is held here for nothing.
        thu::cho_that([&] { return second_returned.load(); }, std::chrono::milliseconds(500));
    });
    testhost::ScopedClock scoped(clock);
    tat_may_chay(*env.app);
    second.join();
    EXPECT_FALSE(alive_at_return.load());
    // The first stop did its whole work; the second added nothing of its own.
    EXPECT_EQ(stop_lines(), std::vector<std::string>{"tat may chay em qua cong (8000 ms)"});
}

// A child stored after the stop had run (a launch that was past its checks
// when the stop came) is ended by the next stop, without asking the engine.
TEST_F(TatMayChay, AChildStoredAfterTheStopIsEndedByTheNextOne) {
    khoi_dong({{"tat", "o_lai"}, {"tep_yeu_cau", (env.goc / "yeu-cau.txt").string()}});
    env.tinh_hinh->da_tat_may_chay = true;
    tat_may_chay(*env.app);
    EXPECT_EQ(env.pid_con(), 0);
    EXPECT_FALSE(thu::con_tien_trinh(pid));
    EXPECT_TRUE(stop_lines().empty());
    EXPECT_EQ(doc_tep(env.goc / "yeu-cau.txt").find("/vo/tat"), std::string::npos);
}

TEST(TatMayChayKhongCon, WithoutAnOwnedChildTheStopWaitsOnProbes) {
    struct Row {
        const char* name;
        bool still_answers;
        const char* line;
    };
    const Row rows[] = {
        {"engine goes silent", false, "tat may chay em qua cong (100 ms)"},
        {"engine keeps answering", true, "tat may chay em qua cong (8000 ms)"},
    };
    for (const auto& row : rows) {
        thu::MoiTruongThu fresh;
        thu::MayChuTho engine;
        engine.ghi_cong(fresh.du_lieu);
        engine.dat("POST /vo/tat", thu::tra_loi_200(""));
        if (row.still_answers) engine.dat("GET /vo/song", thu::tra_loi_200("{}"));
        thu::DongHoKichBan clock;
        testhost::ScopedClock scoped(clock);
        tat_may_chay(*fresh.app);
        EXPECT_EQ(fresh.log(), std::vector<std::string>{row.line}) << row.name;
        const auto asked = engine.duong_dan();
        ASSERT_GE(asked.size(), 3u) << row.name;
        EXPECT_EQ(asked[0], "POST /vo/tat") << row.name;
        EXPECT_EQ(asked[1], "GET /vo/song") << row.name;
        if (!row.still_answers) {
            EXPECT_EQ(asked[2], "GET /may-nay") << row.name;
        }
    }
}

// The stop's own probes have 1 s each (not the 3 s of the liveness probe):
// an engine that went quiet without closing costs the stop about 2 s of real
// time, measured here where the time-outs run. The stop's 100 ms pauses go
// through the scripted clock and cost nothing.
TEST(TatMayChayKhongCon, EachProbeOfTheWaitHasOneSecond) {
    thu::MoiTruongThu fresh;
    thu::MayChuTho engine;
    engine.ghi_cong(fresh.du_lieu);
    engine.dat("POST /vo/tat", thu::tra_loi_200(""));
    engine.dat("GET /vo/song", thu::im_lang());
    engine.dat("GET /may-nay", thu::im_lang());
    thu::DongHoKichBan clock;
    testhost::ScopedClock scoped(clock);
    const auto start = std::chrono::steady_clock::now();
    tat_may_chay(*fresh.app);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2000));
    EXPECT_LT(waited, std::chrono::milliseconds(5500));
    EXPECT_EQ(engine.duong_dan(), (std::vector<std::string>{"POST /vo/tat", "GET /vo/song", "GET /may-nay"}));
    EXPECT_EQ(fresh.log(), std::vector<std::string>{"tat may chay em qua cong (100 ms)"});
}

TEST_F(TatMayChay, ActsOncePerLaunchAttempt) {
    thu::MayChuTho engine;
    engine.ghi_cong(env.du_lieu);
    tat_may_chay(*env.app);
    EXPECT_EQ(engine.duong_dan(), std::vector<std::string>{"POST /vo/tat"});

    // A second stop only sets the watchdog's flag again.
    env.tinh_hinh->dung_canh_may_chay = false;
    tat_may_chay(*env.app);
    EXPECT_TRUE(env.tinh_hinh->dung_canh_may_chay.load());
    EXPECT_EQ(engine.duong_dan().size(), 1u);

    // Any launch attempt re-arms it, also one without a token.
    env.cau_hinh({{"nut", "n"}, {"token", ""}});
    ASSERT_TRUE(bat_may_chay(*env.app, *env.tinh_hinh));
    tat_may_chay(*env.app);
    EXPECT_EQ(engine.duong_dan().size(), 2u);
}

}  // namespace
