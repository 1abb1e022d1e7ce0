/*
 * Tests the move of a data folder from an old identifier to a new one, done by
 * di_chuyen_thu_muc_du_lieu. For each base folder, roaming first and then local, it renames the
 * old identifier's folder to the new one and returns one message per rename or per failure. When
 * the first base it can use fails, it sets a process-wide override so that the old folder stays
 * the data folder. The parameterized table builds folder layouts with `dung`, runs the move, then
 * checks the message prefixes, what exists afterwards and the override. Because the override
 * outlives a test, TearDown and explicit calls to dat_lai_thu_muc_du_lieu_ghi_de_cho_thu reset it.
 * Other tests cover an unchanged identifier, a missing roaming base, a base path that is not valid
 * UTF-8, how messages are joined, and lay_thu_muc_du_lieu making its folder on every call.
 */
#include "src/thu_muc_du_lieu.hpp"

#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using testhost::TempDir;

// kMoi is passed as the new identifier and kCu as the old one in every call below.
constexpr const char* kMoi = "vn.example.moi";
constexpr const char* kCu = "vn.example.cu";

// Makes the parent folders first, so any path in a fresh temporary tree can become a one-byte
// file.
void tao_tep(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// What a folder pair holds before the migration.
enum class Co { khong, thu_muc_rong, thu_muc_co_tep, tep };

// Co::thu_muc_co_tep puts a file inside, so the folder is not empty; Co::tep makes the path itself
// a file, which a rename onto it cannot replace.
void dung(const fs::path& p, Co co) {
    switch (co) {
        case Co::khong: break;
        case Co::thu_muc_rong: fs::create_directories(p); break;
        case Co::thu_muc_co_tep: tao_tep(p / "cau-hinh.json"); break;
        case Co::tep: tao_tep(p); break;
    }
}

// The four Co values set the old and new entries under each base. The *_doi flags expect a rename
// message and the *_hong flags expect a failure message for that base.
struct Ca {
    const char* ten;
    Co cu_roaming, moi_roaming, cu_local, moi_local;
    // Expected: which pairs moved (old gone, new holds the old content), which failed.
    bool roaming_doi, local_doi;
    bool roaming_hong, local_hong;
};

class DiChuyen : public ::testing::TestWithParam<Ca> {
protected:
    // The override is process-wide, so every row resets it here; without this, a failing row would
    // change what later rows see.
    void TearDown() override { dat_lai_thu_muc_du_lieu_ghi_de_cho_thu(); }
};

TEST_P(DiChuyen, Table) {
    const auto& c = GetParam();
    TempDir tmp;
    const fs::path roaming = tmp / "data", local = tmp / "state";
    const auto env = testhost::data_environment(roaming.string(), local.string());
    dung(roaming / kCu, c.cu_roaming);
    dung(roaming / kMoi, c.moi_roaming);
    dung(local / kCu, c.cu_local);
    dung(local / kMoi, c.moi_local);

    // The messages come back in base order, roaming first, and at most one per base.
    const auto thong_diep = di_chuyen_thu_muc_du_lieu(kMoi, kCu, env);

    std::vector<std::string> mong_doi;
    // A failure message goes on to carry the OS error, so only prefixes are built here. The checks
    // below then require the " (os error " part and the fixed ending.
    auto them = [&](const fs::path& goc, bool doi, bool hong) {
        if (doi) mong_doi.push_back("doi ten " + (goc / kCu).string() + " -> " + (goc / kMoi).string());
        if (hong) mong_doi.push_back("KHONG doi ten duoc " + (goc / kCu).string() + " (");
    };
    them(roaming, c.roaming_doi, c.roaming_hong);
    them(local, c.local_doi, c.local_hong);
    ASSERT_EQ(thong_diep.size(), mong_doi.size());
    for (std::size_t i = 0; i < mong_doi.size(); ++i) {
        // rfind with position 0 matches only at the start, so this is a starts-with test.
        EXPECT_EQ(thong_diep[i].rfind(mong_doi[i], 0), 0u) << thong_diep[i];
        if (mong_doi[i].rfind("KHONG", 0) == 0) {
            EXPECT_NE(thong_diep[i].find(" (os error "), std::string::npos);
            EXPECT_TRUE(thong_diep[i].ends_with(") - dung tiep thu muc cu")) << thong_diep[i];
        }
    }
    // The old entry is left in place whenever it existed and was not moved, a failed rename
    // included.
    EXPECT_EQ(fs::exists(roaming / kCu), c.cu_roaming != Co::khong && !c.roaming_doi);
    if (c.roaming_doi) {
        EXPECT_TRUE(fs::exists(roaming / kMoi));
    }
    EXPECT_EQ(fs::exists(local / kCu), c.cu_local != Co::khong && !c.local_doi);
    // Data of the new folder is never touched.
    if (c.moi_roaming == Co::thu_muc_co_tep) {
        EXPECT_TRUE(fs::exists(roaming / kMoi / "cau-hinh.json"));
    }
    // Only a failure of the first pair makes the old folder the data folder.
    EXPECT_EQ(thu_muc_du_lieu_ghi_de(), c.roaming_hong ? roaming / kCu : fs::path());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiChuyen,
    ::testing::Values(
        Ca{"nothing_old", Co::khong, Co::khong, Co::khong, Co::khong, false, false, false, false},
        Ca{"old_moves", Co::thu_muc_co_tep, Co::khong, Co::khong, Co::khong, true, false, false, false},
        Ca{"empty_new_replaced", Co::thu_muc_co_tep, Co::thu_muc_rong, Co::khong, Co::khong, true, false, false, false},
        Ca{"new_with_data_kept", Co::thu_muc_co_tep, Co::thu_muc_co_tep, Co::khong, Co::khong, false, false, false,
           false},
        Ca{"both_pairs_move", Co::thu_muc_co_tep, Co::khong, Co::thu_muc_rong, Co::khong, true, true, false, false},
        Ca{"first_rename_fails", Co::thu_muc_co_tep, Co::tep, Co::khong, Co::khong, false, false, true, false},
        Ca{"second_rename_fails", Co::thu_muc_co_tep, Co::khong, Co::thu_muc_co_tep, Co::tep, true, false, false,
           true},
        Ca{"old_is_a_file_moves_too", Co::tep, Co::khong, Co::khong, Co::khong, true, false, false, false}),
    [](const ::testing::TestParamInfo<Ca>& tham_so) { return std::string(tham_so.param.ten); });

// When both identifiers are the same there are no messages, and the old folder's content stays
// where it is.
TEST(DiChuyenThuMuc, SameIdentifierTouchesNothing) {
    TempDir tmp;
    const auto env = testhost::data_environment((tmp / "data").string());
    tao_tep(tmp / "data" / kCu / "a");
    EXPECT_TRUE(di_chuyen_thu_muc_du_lieu(kCu, kCu, env).empty());
    EXPECT_TRUE(fs::exists(tmp / "data" / kCu / "a"));
}

TEST(DiChuyenThuMuc, LocalPairIsFirstWhenRoamingIsMissing) {
    TempDir tmp;
    // No roaming base (nor HOME): the roaming base is unknown; the local one is set.
    const auto env = testhost::data_environment(std::nullopt, (tmp / "state").string());
    tao_tep(tmp / "state" / kCu / "a");
    tao_tep(tmp / "state" / kMoi);  // a file where the folder should go: the rename fails
    const auto thong_diep = di_chuyen_thu_muc_du_lieu(kMoi, kCu, env);
    ASSERT_EQ(thong_diep.size(), 1u);
    EXPECT_EQ(thong_diep[0].rfind("KHONG doi ten duoc", 0), 0u);
    EXPECT_EQ(thu_muc_du_lieu_ghi_de(), tmp / "state" / kCu);
    // This test has no fixture TearDown, so it clears the override it caused itself.
    dat_lai_thu_muc_du_lieu_ghi_de_cho_thu();
}

// The byte 0xFF makes the roaming base invalid UTF-8. That base is skipped without any message, so
// the single message names the local base and the old folder under the bad base stays.
TEST(DiChuyenThuMuc, InvalidUnicodeLeavesThePairOut) {
    TempDir tmp;
    const std::string hong = (tmp / "d\xff").string();
    const auto env = testhost::data_environment(hong, (tmp / "state").string());
    tao_tep(fs::path(hong) / kCu / "a");
    tao_tep(tmp / "state" / kCu / "a");
    const auto thong_diep = di_chuyen_thu_muc_du_lieu(kMoi, kCu, env);
    ASSERT_EQ(thong_diep.size(), 1u);
    EXPECT_NE(thong_diep[0].find((tmp / "state").string()), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(hong) / kCu / "a"));
}

// Messages are joined with "; " and no trailing separator; an empty list gives an empty string.
TEST(DiChuyenThuMuc, MessagesJoinWithSemicolon) {
    EXPECT_EQ(noi_thong_diep({}), "");
    EXPECT_EQ(noi_thong_diep({"a"}), "a");
    EXPECT_EQ(noi_thong_diep({"a", "b"}), "a; b");
}

// Each call resolves the folder again and creates it, so after remove_all, lay_tep_vua_cap_nhat
// brings it back. With no data folder set, the answer is ".".
TEST(ThuMucDuLieu, ResolvedAndCreatedAtEveryUse) {
    TempDir tmp;
    auto app = testhost::make_app(tmp / "a" / "b");
    EXPECT_EQ(lay_thu_muc_du_lieu(*app), tmp / "a" / "b");
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b"));
    fs::remove_all(tmp / "a");
    EXPECT_EQ(lay_tep_vua_cap_nhat(*app), tmp / "a" / "b" / "vua-cap-nhat.txt");
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b"));

    app->set_data_dir(std::nullopt);
    EXPECT_EQ(lay_thu_muc_du_lieu(*app), fs::path("."));
}

// After a failed move the override wins over the app's own data folder, which is the new one; once
// reset, the app's folder is returned again.
TEST(ThuMucDuLieu, OverrideWins) {
    TempDir tmp;
    const fs::path roaming = tmp / "data";
    const auto env = testhost::data_environment(roaming.string());
    tao_tep(roaming / kCu / "a");
    tao_tep(roaming / kMoi);
    ASSERT_EQ(di_chuyen_thu_muc_du_lieu(kMoi, kCu, env).size(), 1u);
    auto app = testhost::make_app(roaming / kMoi);
    EXPECT_EQ(lay_thu_muc_du_lieu(*app), roaming / kCu);
    dat_lai_thu_muc_du_lieu_ghi_de_cho_thu();
    EXPECT_EQ(lay_thu_muc_du_lieu(*app), roaming / kMoi);
}

}  // namespace
