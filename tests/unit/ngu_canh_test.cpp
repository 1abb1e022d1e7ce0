/*
 * Builds the application context from the page table and checks what it exposes: identity and
 * version, the two plugin setting blocks with their key order, the embedded pages and their exact
 * bytes, and the build's start page. Further tests cover the page table on damaged data, the
 * semantic version reader, the conversion of BGRA icon images with a mask into RGBA, and the
 * loading of the default icon at a given system size.
 */
#include "ngu_canh/cai_dat_build.hpp"
#include "ngu_canh/ngu_canh.hpp"
#include "platform/os_crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Reads the whole file as bytes; a missing file gives an empty string, which the page test rejects
// before comparing.
std::string doc_tep(const std::string& duong) {
    std::ifstream in(duong, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(NguCanh, IdentityAndPluginSettings) {
    const auto ngu_canh = lap_ngu_canh(mo_ta_bang_trang());
    EXPECT_EQ(ngu_canh.product_name, "Mirovanta");
    EXPECT_EQ(ngu_canh.version, "0.1.43");
    EXPECT_EQ(ngu_canh.identifier, cai_dat_build::kDinhDanh);
    EXPECT_EQ(ngu_canh.package_info.description, "Quan ly profile trinh duyet");
    EXPECT_EQ(ngu_canh.package_info.package_name, "vessel-core");
    EXPECT_EQ(ngu_canh.package_info.version.major, 0u);
    EXPECT_EQ(ngu_canh.package_info.version.minor, 1u);
    EXPECT_EQ(ngu_canh.package_info.version.patch, 43u);

    // Exactly two facilities carry settings, deep links first.
    ASSERT_EQ(ngu_canh.plugin_settings.size(), 2u);
    // Checks the first key in the object's iteration order, not just that the key is present.
    EXPECT_EQ(ngu_canh.plugin_settings.begin().key(), kKhoaDeepLink);
    EXPECT_EQ(ngu_canh.plugin_settings[kKhoaDeepLink].dump(), R"({"schemes":["mirovanta"]})");

    const auto& updater = ngu_canh.plugin_settings[kKhoaUpdater];
    ASSERT_EQ(updater.size(), 3u);
    // The three keys are checked in iteration order, so a reordering fails here as well as a
    // missing key.
    auto it = updater.begin();
    EXPECT_EQ(it.key(), "endpoints");
    EXPECT_EQ((++it).key(), "public_key");
    EXPECT_EQ((++it).key(), "windows");
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_EQ(updater["endpoints"][0], std::string(cai_dat_build::kNguonNhaSanXuat) +
                                          "/update/{{target}}/{{arch}}/{{current_version}}");
    // The key file as base64: its comment line names the key id, which minisign
    // prints without leading zeros, so only the shape is fixed, not the length.
    const auto khoa = os::base64_decode(updater["public_key"].get<std::string>());
    ASSERT_TRUE(khoa);
    const std::string dau = "untrusted comment: minisign public key ";
    ASSERT_TRUE(khoa->starts_with(dau)) << *khoa;
    const auto xuong_dong = khoa->find('\n');
    ASSERT_NE(xuong_dong, std::string::npos);
    // The key id is the text between the fixed prefix and the first line end, and it must be 1 to
    // 16 characters long.
    EXPECT_GE(xuong_dong - dau.size(), 1u);
    EXPECT_LE(xuong_dong - dau.size(), 16u);
    EXPECT_EQ(khoa->substr(xuong_dong + 1).size(), 57u) << *khoa;  // 56 base64 characters and the line end
    EXPECT_EQ(updater["windows"]["install_mode"], "quiet");

    EXPECT_EQ(ngu_canh.global_page_scripts.size(), 6u);
    EXPECT_TRUE(ngu_canh.page_settings.global_api);
    EXPECT_FALSE(ngu_canh.page_settings.csp.has_value());
}

TEST(NguCanh, EveryPageDecompressesToItsSourceBytes) {
    const auto ngu_canh = lap_ngu_canh(mo_ta_bang_trang());
    const std::vector<std::string> ten = {"khoi-dong.html", "cap-nhat.html", "index.html"};
    // The table must hold these three pages and nothing else.
    ASSERT_EQ(ngu_canh.pages->duyet().size(), ten.size());
    for (const auto& t : ten) {
        SCOPED_TRACE(t);
        // The start page is stored as configured with the build settings.
        const auto goc = doc_tep(t == "khoi-dong.html" ? std::string(VO_BINARY_DIR) + "/ngu_canh/nguon/" + t
                                                       : std::string(VO_SOURCE_DIR) + "/giao-dien/" + t);
        ASSERT_FALSE(goc.empty());
        auto trang = ngu_canh.pages->lay("/" + t);
        ASSERT_TRUE(trang.has_value());
        EXPECT_EQ(*trang, goc);
        // Stored compressed, and fresh each time.
        for (const auto& nhung : ngu_canh.pages->duyet()) {
            if (nhung.khoa == "/" + t) {
                // The stored entry for this page must be smaller than its source, which shows it
                // is kept compressed.
                EXPECT_LT(nhung.du_lieu.size(), goc.size());
            }
        }
        EXPECT_TRUE(ngu_canh.pages->bam("/" + t).empty());
    }
    // Keys match exactly.
    for (const char* khoa : {"index.html", "/INDEX.html", "/index.html/", "/index", ""})
        EXPECT_FALSE(ngu_canh.pages->lay(khoa).has_value()) << khoa;
}

TEST(NguCanh, CorruptPageDataGivesNothing) {
    static const unsigned char rac[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
    // One entry whose bytes are not a valid compressed stream, with a stated size of 100; the
    // lookup must give nothing rather than partial bytes.
    BangTrang bang({{"/x.html", {rac, sizeof rac}, 100}});
    EXPECT_FALSE(bang.lay("/x.html").has_value());
}

TEST(NguCanh, SemanticVersionReading) {
    struct Ca {
        const char* text;
        bool ok;
    };
    // Pre-release and build parts are accepted, while a leading zero, two or four parts, a
    // non-number, an empty pre-release or an empty string are rejected.
    const Ca ca[] = {{"0.1.43", true},  {"1.2.3-beta.1+b5", true}, {"01.2.3", false}, {"1.2", false},
                     {"1.2.3.4", false}, {"1.2.x", false},          {"1.2.3-", false}, {"", false}};
    for (const auto& c : ca) EXPECT_EQ(doc_phien_ban_ngu(c.text).has_value(), c.ok) << c.text;
}

TEST(BieuTuong, ConversionRules) {
    // Two pixels, BGRA. With alpha present: bytes swapped, mask ignored.
    AnhBieuTuong co_alpha{{1, 2, 3, 0, 10, 20, 30, 40}, {0xff, 0, 0, 0, 0, 0, 0, 0}, 2, 1};
    auto a = chuyen_anh_bieu_tuong(co_alpha);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rgba, (std::vector<std::uint8_t>{3, 2, 1, 0, 30, 20, 10, 40}));

    // All alpha 0: alpha from the mask, opaque where the mask's first byte is 0.
    AnhBieuTuong khong_alpha{{1, 2, 3, 0, 10, 20, 30, 0}, {0, 9, 9, 9, 7, 0, 0, 0}, 2, 1};
    auto b = chuyen_anh_bieu_tuong(khong_alpha);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 30, 20, 10, 0}));

    // A monochrome icon, or fewer scan lines than the height: no icon.
    EXPECT_FALSE(chuyen_anh_bieu_tuong({{}, {0, 0, 0, 0}, 1, 1}));
    // Four bytes are one scan line at width 1, but the height asks for two.
    EXPECT_FALSE(chuyen_anh_bieu_tuong({{1, 2, 3, 4}, {}, 1, 2}));
}

TEST(BieuTuong, SystemSizeBelowOneLoadsAt32) {
    // Both 0 and a negative size fall back to 32, giving 32 × 32 × 4 = 4096 bytes.
    for (int kich_thuoc : {0, -5}) {
        auto icon = nap_bieu_tuong_mac_dinh(kich_thuoc);
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->rong, 32u);
        EXPECT_EQ(icon->cao, 32u);
        EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    }
    auto lon = nap_bieu_tuong_mac_dinh(48);
    ASSERT_TRUE(lon);
    EXPECT_EQ(lon->rong, 48u);
    // The emblem's green is there, in RGBA order.
    bool co_xanh = false;
    // Steps four bytes at a time, so each test looks at one whole pixel.
    for (std::size_t i = 0; i < lon->rgba.size(); i += 4)
        co_xanh |= lon->rgba[i] == 0x1A && lon->rgba[i + 1] == 0xBE && lon->rgba[i + 2] == 0x17 && lon->rgba[i + 3] == 255;
    EXPECT_TRUE(co_xanh);
}

}  // namespace
