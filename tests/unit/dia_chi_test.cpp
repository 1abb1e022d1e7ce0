// Server addresses: the centre address, the domain rule, the candidate list and
// the fallback list to save.
#include "src/dia_chi.hpp"

#include <gtest/gtest.h>

namespace {

// Any maker's domain works; this one is not the build's, so nothing passes by
// accident of the build settings.
const TenMienNha kNha{"https://app.vi-du.test", "vi-du.test"};

// The rows show how chuan_hoa_trung_tam treats a centre address. An empty one becomes the origin
// kNha.goc. Trailing slashes are stripped, so "/" and "///" end as empty strings rather than as
// the origin. Blanks and letter case are left as they are, so a blank after the slash keeps that
// slash too.
TEST(DiaChi, ChuanHoaTrungTam) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"", "https://app.vi-du.test"},
        {"/", ""},
        {"///", ""},
        {"https://app.vi-du.test///", "https://app.vi-du.test"},
        {"https://khac.example/", "https://khac.example"},
        {"https://a.vi-du.test/ ", "https://a.vi-du.test/ "},
        {" https://a.vi-du.test", " https://a.vi-du.test"},
        {"HTTPS://A.vi-du.test/", "HTTPS://A.vi-du.test"},
    };
    // The input is printed in quotes on failure so that empty inputs and inputs with blank edges
    // stay visible in the message.
    for (const auto& row : rows) EXPECT_EQ(chuan_hoa_trung_tam(row.in, kNha.goc), row.out) << '"' << row.in << '"';
}

TEST(DiaChi, KiemTenMien) {
    struct Row {
        std::string address;
        bool passes;
    };
    const Row rows[] = {
        {"https://app.vi-du.test", true},
        {"https://app.vi-du.test/", true},
        {"https://app.vi-du.test///", true},
        {"https://du-phong.vi-du.test", true},
        {"https://a.b-2.vi-du.test/", true},
        {"https://CDN.vi-du.test", true},
        {"https://vi-du.test", false},
        {"https://evilvi-du.test", false},
        {"https://a.vi-du.test.evil.example", false},
        {"http://a.vi-du.test", false},
        {"HTTPS://a.vi-du.test", false},
        {"https://a.VI-DU.test", false},
        {"https://a.vi-du.test:443", false},
        {"https://a.vi-du.test/ip", false},
        {"https://a.vi-du.test?x=1", false},
        {"https://a?.vi-du.test", false},
        {"https://user@a.vi-du.test", false},
        {"https://a#.vi-du.test", false},
        {"https://a_b.vi-du.test", false},
        {" https://a.vi-du.test", false},
        {"https://a.vi-du.test ", false},
        {"https://a.vi-du.test/ ", false},
        {"https://\xc3\xa1.vi-du.test", false},
        {"", false},
        {"/", false},
    };
    for (const auto& row : rows) EXPECT_EQ(kiem_ten_mien(row.address, kNha), row.passes) << '"' << row.address << '"';
}

// Builds a record with fixed nut and token, so the rows differ only in the centre and the
// fallbacks under test.
CauHinh voi(std::string trung_tam, std::vector<std::string> du_phong = {}) {
    CauHinh c;
    c.nut = "n";
    c.token = "t";
    c.trung_tam = std::move(trung_tam);
    c.ten_mien_du_phong = std::move(du_phong);
    return c;
}

// lap_ds_ten_mien lists the normalised centre first when it passes the domain rule, then the
// origin, then the passing fallbacks in stored order with trailing slashes stripped. An entry
// equal to one already listed is skipped. An empty centre normalises to the origin itself, which
// is then listed once. In the last row, "app.../" and the second "b.../" repeat earlier entries
// after the strip, and "x.example" fails the rule.
TEST(DiaChi, CandidateList) {
    struct Row {
        const char* name;
        CauHinh cau_hinh;
        std::vector<std::string> list;
    };
    const Row rows[] = {
        {"default record", CauHinh{}, {"https://app.vi-du.test"}},
        {"centre of '/' is dropped", voi("/"), {"https://app.vi-du.test"}},
        {"centre of another domain is dropped", voi("https://khac.example"), {"https://app.vi-du.test"}},
        {"own centre first", voi("https://rieng.vi-du.test/"), {"https://rieng.vi-du.test", "https://app.vi-du.test"}},
        {"fallbacks in stored order, once each, without '/'",
         voi("", {"https://b.vi-du.test", "https://app.vi-du.test/", "https://a.vi-du.test", "https://b.vi-du.test/",
                  "https://x.example"}),
         {"https://app.vi-du.test", "https://b.vi-du.test", "https://a.vi-du.test"}},
    };
    for (const auto& row : rows) EXPECT_EQ(lap_ds_ten_mien(row.cau_hinh, kNha), row.list) << row.name;
}

// chon_ten_mien_du_phong strips trailing slashes and stops at five kept entries. Rejected entries
// take no place, so in the second row the three failures still leave five kept. Unlike the
// candidate list, it does not merge duplicates.
TEST(DiaChi, SaveKeepsTheFirstFivePassingEntries) {
    const std::string bad = "https://x.example";
    struct Row {
        const char* name;
        std::vector<std::string> ds;
        std::vector<std::string> kept;
    };
    const Row rows[] = {
        {"seven passing: first five",
         {"https://1.vi-du.test", "https://2.vi-du.test", "https://3.vi-du.test", "https://4.vi-du.test",
          "https://5.vi-du.test", "https://6.vi-du.test", "https://7.vi-du.test"},
         {"https://1.vi-du.test", "https://2.vi-du.test", "https://3.vi-du.test", "https://4.vi-du.test",
          "https://5.vi-du.test"}},
        {"failures do not count",
         {bad, "http://a.vi-du.test", "https://vi-du.test", "https://1.vi-du.test/", "https://2.vi-du.test",
          "https://3.vi-du.test", "https://4.vi-du.test", "https://5.vi-du.test"},
         {"https://1.vi-du.test", "https://2.vi-du.test", "https://3.vi-du.test", "https://4.vi-du.test",
          "https://5.vi-du.test"}},
        {"duplicates kept", {"https://a.vi-du.test", "https://a.vi-du.test/"}, {"https://a.vi-du.test", "https://a.vi-du.test"}},
        {"none passes", {bad}, {}},
    };
    for (const auto& row : rows) EXPECT_EQ(chon_ten_mien_du_phong(row.ds, kNha), row.kept) << row.name;
}

// cau_hinh_sau_luu_ten_mien returns nullopt when the kept list equals the stored fallbacks.
// Otherwise it returns a copy of the record with only ten_mien_du_phong replaced. The comparison
// depends on order.
TEST(DiaChi, SaveWritesOnlyWhenTheKeptListDiffers) {
    const CauHinh stored = voi("https://rieng.vi-du.test", {"https://a.vi-du.test", "https://b.vi-du.test"});

    // The same list after the strip: nothing to write.
    EXPECT_EQ(cau_hinh_sau_luu_ten_mien(stored, {"https://a.vi-du.test/", "https://b.vi-du.test"}, kNha), std::nullopt);
    // A failing extra entry changes nothing either.
    EXPECT_EQ(cau_hinh_sau_luu_ten_mien(stored, {"https://a.vi-du.test", "ftp://z", "https://b.vi-du.test"}, kNha),
              std::nullopt);

    // Another order is another list; every other field stays as read.
    auto swapped = cau_hinh_sau_luu_ten_mien(stored, {"https://b.vi-du.test", "https://a.vi-du.test"}, kNha);
    // Stops the test here on nullopt, so the dereference two lines below is never reached on an
    // empty optional.
    ASSERT_TRUE(swapped);
    CauHinh expected = stored;
    expected.ten_mien_du_phong = {"https://b.vi-du.test", "https://a.vi-du.test"};
    EXPECT_EQ(*swapped, expected);

    // A list with no passing entry keeps nothing. That differs from the stored two entries, so a
    // record with an empty fallback list comes back instead of nullopt.
    auto emptied = cau_hinh_sau_luu_ten_mien(stored, {"https://x.example"}, kNha);
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->ten_mien_du_phong.empty());
}

}  // namespace
