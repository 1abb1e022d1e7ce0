// The configuration file: the reader's exact rules, the writer's exact bytes,
// the token at rest, the write safeguards and the placement saver.
#include "src/bao_ve_token.hpp"
#include "src/cau_hinh.hpp"
#include "src/cua_so_chinh.hpp"
#include "test_host/scoped_env.hpp"
#include "test_host/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Records print as their compact text, so a failed comparison reads.
void PrintTo(const CauHinh& ch, std::ostream* ra) { *ra << xuat_json_cau_hinh(ch); }

namespace {

// "{"nut":"a","token":"b"" + extra + "}": a record whose required keys are present.
std::string voi_nut_token(const std::string& them) { return R"({"nut":"a","token":"b")" + them + "}"; }

CauHinh toi_thieu() {
    CauHinh ch;
    ch.nut = "a";
    ch.token = "b";
    return ch;
}

CauHinh voi(const std::function<void(CauHinh&)>& sua) {
    CauHinh ch = toi_thieu();
    sua(ch);
    return ch;
}

// ================================================================ the reader

// Names each case of a table after its `ten`.
struct TenCa {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& ca) const {
        return ca.param.ten;
    }
};

struct CaDoc {
    const char* ten;
    std::string noi_dung;
};
void PrintTo(const CaDoc& ca, std::ostream* ra) { *ra << ca.ten; }

class BiTuChoi : public ::testing::TestWithParam<CaDoc> {};

TEST_P(BiTuChoi, GivesNoRecord) { EXPECT_EQ(phan_tich_cau_hinh(GetParam().noi_dung), std::nullopt); }

const std::string kHopLe = R"({"nut":"a","token":"b"})";

INSTANTIATE_TEST_SUITE_P(
    CauTruc, BiTuChoi,
    ::testing::Values(
        CaDoc{"bom", "\xEF\xBB\xBF" + kHopLe}, CaDoc{"empty", ""}, CaDoc{"only_white_space", " \t\r\n"},
        CaDoc{"line_comment", kHopLe + " // note"}, CaDoc{"block_comment", "/* c */" + kHopLe},
        CaDoc{"trailing_comma_object", R"({"nut":"a","token":"b",})"},
        CaDoc{"trailing_comma_list", voi_nut_token(R"(,"ten_mien_du_phong":["x",])")},
        CaDoc{"second_value", kHopLe + " {}"}, CaDoc{"trailing_letter", kHopLe + "x"},
        CaDoc{"trailing_form_feed", kHopLe + "\f"}, CaDoc{"trailing_vertical_tab", kHopLe + "\v"},
        CaDoc{"trailing_nbsp", kHopLe + "\xC2\xA0"}, CaDoc{"leading_nbsp", "\xC2\xA0" + kHopLe},
        CaDoc{"invalid_utf8_in_text", "{\"nut\":\"\xFF\",\"token\":\"b\"}"},
        CaDoc{"overlong_utf8_in_text", "{\"nut\":\"\xC0\xAF\",\"token\":\"b\"}"},
        CaDoc{"invalid_utf8_outside", kHopLe + " \xFF"}, CaDoc{"lone_surrogate_escape", R"({"nut":"\ud800","token":"b"})"},
        CaDoc{"raw_control_in_text", "{\"nut\":\"a\x01\",\"token\":\"b\"}"}, CaDoc{"single_quotes", "{'nut':'a','token':'b'}"},
        CaDoc{"truncated", R"({"nut":"a","token":"b")"}, CaDoc{"top_text", R"("a")"}, CaDoc{"top_number", "5"},
        CaDoc{"top_null", "null"}, CaDoc{"top_true", "true"}, CaDoc{"no_token", R"({"nut":"a"})"},
        CaDoc{"no_nut", R"({"token":"b"})"}, CaDoc{"empty_object", "{}"},
        // The JSON parser stops at a NUL byte as if the input ended there.
        CaDoc{"nul_then_text", kHopLe + std::string("\0{\"x\":1}", 8)}, CaDoc{"nul_at_the_end", kHopLe + std::string(1, '\0')},
        CaDoc{"nul_inside_a_text", std::string("{\"nut\":\"a\0\",\"token\":\"b\"}", 24)}),
    TenCa{});

INSTANTIATE_TEST_SUITE_P(
    KhoaLap, BiTuChoi,
    ::testing::Values(CaDoc{"nut_twice", R"({"nut":"a","token":"b","nut":"a"})"},
                      CaDoc{"khay_twice", voi_nut_token(R"(,"khay":true,"khay":true)")},
                      CaDoc{"escaped_nut_twice", voi_nut_token(R"(,"n\u0075t":"c")")},
                      CaDoc{"escaped_token_twice", voi_nut_token(R"(,"\u0074oken":"c")")},
                      CaDoc{"cua_so_null_then_placement",
                            voi_nut_token(R"(,"cua_so":null,"cua_so":{"x":1,"y":2,"rong":300,"cao":300})")},
                      CaDoc{"list_twice", voi_nut_token(R"(,"ten_mien_du_phong":[],"ten_mien_du_phong":[])")}),
    TenCa{});

INSTANTIATE_TEST_SUITE_P(
    KieuSai, BiTuChoi,
    ::testing::Values(
        CaDoc{"nut_number", R"({"nut":1,"token":"b"})"}, CaDoc{"nut_null", R"({"nut":null,"token":"b"})"},
        CaDoc{"token_null", R"({"nut":"a","token":null})"},
        CaDoc{"trung_tam_null", voi_nut_token(R"(,"trung_tam":null)")},
        CaDoc{"trung_tam_array", voi_nut_token(R"(,"trung_tam":["x"])")},
        CaDoc{"list_null", voi_nut_token(R"(,"ten_mien_du_phong":null)")},
        CaDoc{"list_text", voi_nut_token(R"(,"ten_mien_du_phong":"x")")},
        CaDoc{"list_number_element", voi_nut_token(R"(,"ten_mien_du_phong":["x",1])")},
        CaDoc{"list_null_element", voi_nut_token(R"(,"ten_mien_du_phong":[null])")},
        CaDoc{"list_nested", voi_nut_token(R"(,"ten_mien_du_phong":[["x"]])")},
        CaDoc{"list_as_object", voi_nut_token(R"(,"ten_mien_du_phong":{"a":"x"})")},
        CaDoc{"khay_text", voi_nut_token(R"(,"khay":"true")")}, CaDoc{"khay_one", voi_nut_token(R"(,"khay":1)")},
        CaDoc{"giu_thuc_null", voi_nut_token(R"(,"giu_thuc":null)")},
        CaDoc{"thong_bao_null", voi_nut_token(R"(,"thong_bao":null)")},
        CaDoc{"cua_so_text", voi_nut_token(R"(,"cua_so":"x")")}, CaDoc{"cua_so_false", voi_nut_token(R"(,"cua_so":false)")},
        CaDoc{"cua_so_number", voi_nut_token(R"(,"cua_so":0)")}),
    TenCa{});

// A placement that the reader refuses takes the whole record with it.
std::string voi_vi_tri(const std::string& vi_tri) { return voi_nut_token(R"(,"khay":true,"cua_so":)" + vi_tri); }

INSTANTIATE_TEST_SUITE_P(
    ViTri, BiTuChoi,
    ::testing::Values(
        CaDoc{"x_2147483648", voi_vi_tri(R"({"x":2147483648,"y":0,"rong":300,"cao":300})")},
        CaDoc{"y_minus_2147483649", voi_vi_tri(R"({"x":0,"y":-2147483649,"rong":300,"cao":300})")},
        CaDoc{"rong_minus_1", voi_vi_tri(R"({"x":0,"y":0,"rong":-1,"cao":300})")},
        CaDoc{"cao_4294967296", voi_vi_tri(R"({"x":0,"y":0,"rong":300,"cao":4294967296})")},
        CaDoc{"cao_820_0", voi_vi_tri(R"({"x":0,"y":0,"rong":300,"cao":820.0})")},
        CaDoc{"rong_1e2", voi_vi_tri(R"({"x":0,"y":0,"rong":1e2,"cao":300})")},
        CaDoc{"x_fraction", voi_vi_tri(R"({"x":0.5,"y":0,"rong":300,"cao":300})")},
        CaDoc{"x_huge", voi_vi_tri(R"({"x":100000000000000000000,"y":0,"rong":300,"cao":300})")},
        CaDoc{"x_text", voi_vi_tri(R"({"x":"1","y":0,"rong":300,"cao":300})")},
        CaDoc{"x_null", voi_vi_tri(R"({"x":null,"y":0,"rong":300,"cao":300})")},
        CaDoc{"x_object", voi_vi_tri(R"({"x":{},"y":0,"rong":300,"cao":300})")},
        CaDoc{"phong_to_one", voi_vi_tri(R"({"x":0,"y":0,"rong":300,"cao":300,"phong_to":1})")},
        CaDoc{"phong_to_null", voi_vi_tri(R"({"x":0,"y":0,"rong":300,"cao":300,"phong_to":null})")},
        CaDoc{"no_cao", voi_vi_tri(R"({"x":0,"y":0,"rong":300})")}, CaDoc{"no_x", voi_vi_tri(R"({"y":0,"rong":300,"cao":3})")},
        CaDoc{"x_twice", voi_vi_tri(R"({"x":0,"y":0,"rong":300,"cao":300,"x":0})")},
        CaDoc{"escaped_x_twice", voi_vi_tri(R"({"x":0,"y":0,"rong":300,"cao":300,"\u0078":0})")},
        CaDoc{"phong_to_twice", voi_vi_tri(R"({"x":0,"y":0,"rong":300,"cao":300,"phong_to":false,"phong_to":false})")},
        CaDoc{"array_of_3", voi_vi_tri("[0,0,300]")}, CaDoc{"array_of_6", voi_vi_tri("[0,0,300,300,false,false]")},
        CaDoc{"array_empty", voi_vi_tri("[]")}, CaDoc{"array_float", voi_vi_tri("[0,0,300.0,300]")},
        CaDoc{"array_phong_to_number", voi_vi_tri("[0,0,300,300,0]")},
        CaDoc{"array_x_out_of_range", voi_vi_tri("[2147483648,0,300,300]")}),
    TenCa{});

INSTANTIATE_TEST_SUITE_P(
    DangMang, BiTuChoi,
    ::testing::Values(CaDoc{"empty_array", "[]"}, CaDoc{"one_element", R"(["a"])"},
                      CaDoc{"nine_elements", R"(["a","b","",[],false,true,true,null,null])"},
                      CaDoc{"token_number", R"(["a",1])"}, CaDoc{"khay_text", R"(["a","b","",[],"false"])"},
                      CaDoc{"refused_placement", R"(["a","b","",[],false,true,true,[0,0,300]])"}),
    TenCa{});

struct CaNhan {
    const char* ten;
    std::string noi_dung;
    CauHinh mong_doi;
};
void PrintTo(const CaNhan& ca, std::ostream* ra) { *ra << ca.ten; }

class DuocNhan : public ::testing::TestWithParam<CaNhan> {};

TEST_P(DuocNhan, GivesTheRecord) {
    const auto ket_qua = phan_tich_cau_hinh(GetParam().noi_dung);
    ASSERT_TRUE(ket_qua.has_value());
    EXPECT_EQ(*ket_qua, GetParam().mong_doi);
}

INSTANTIATE_TEST_SUITE_P(
    DangDoiTuong, DuocNhan,
    ::testing::Values(
        CaNhan{"only_nut_and_token", kHopLe, toi_thieu()},
        CaNhan{"json_white_space_around", " \t\r\n" + kHopLe + "\r\n\t ", toi_thieu()},
        CaNhan{"deeply_nested_unknown_value",
               voi_nut_token(",\"sau\":" + std::string(100000, '[') + std::string(100000, ']')), toi_thieu()},
        CaNhan{"escaped_key_names", R"({"n\u0075t":"a","\u0074oken":"b"})", toi_thieu()},
        CaNhan{"unknown_keys_repeated_with_any_content",
               R"({"x":1,"x":{"nut":1,"nut":2},"nut":"a","zz":[[[{"a":[1.5e3]}]]],"token":"b","x":null,"NUT":7})",
               toi_thieu()},
        CaNhan{"every_field_in_another_order",
               R"({"cua_so":{"rong":1280,"x":-8,"cao":820,"y":12,"phong_to":true},"thong_bao":false,"giu_thuc":false,)"
               R"("khay":true,"ten_mien_du_phong":["https://a.vn","https://b.vn"],"trung_tam":"https://c.vn",)"
               R"("token":"t","nut":"n"})",
               [] {
                   CauHinh ch;
                   ch.nut = "n";
                   ch.token = "t";
                   ch.trung_tam = "https://c.vn";
                   ch.ten_mien_du_phong = {"https://a.vn", "https://b.vn"};
                   ch.khay = true;
                   ch.giu_thuc = false;
                   ch.thong_bao = false;
                   ch.cua_so = ViTriCuaSo{-8, 12, 1280, 820, true};
                   return ch;
               }()},
        CaNhan{"text_escapes_decoded", R"({"nut":"q\"b\\s\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000","token":"b"})",
               voi([](CauHinh& ch) { ch.nut = "q\"b\\s/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0"s; })},
        CaNhan{"empty_list", voi_nut_token(R"(,"ten_mien_du_phong":[])"), toi_thieu()},
        CaNhan{"cua_so_null", voi_nut_token(R"(,"cua_so":null)"), toi_thieu()},
        CaNhan{"placement_without_phong_to", voi_nut_token(R"(,"cua_so":{"x":1,"y":2,"rong":300,"cao":400})"),
               voi([](CauHinh& ch) { ch.cua_so = ViTriCuaSo{1, 2, 300, 400, false}; })},
        CaNhan{"placement_bounds",
               voi_nut_token(R"(,"cua_so":{"x":-2147483648,"y":2147483647,"rong":0,"cao":4294967295})"),
               voi([](CauHinh& ch) { ch.cua_so = ViTriCuaSo{INT32_MIN, INT32_MAX, 0, UINT32_MAX, false}; })},
        CaNhan{"placement_minus_zero", voi_nut_token(R"(,"cua_so":{"x":-0,"y":0,"rong":-0,"cao":0})"),
               voi([](CauHinh& ch) { ch.cua_so = ViTriCuaSo{0, 0, 0, 0, false}; })},
        CaNhan{"placement_unknown_keys_repeated",
               voi_nut_token(R"(,"cua_so":{"z":[1,{"x":"no"}],"x":1,"z":0.5,"y":2,"rong":300,"cao":400,"X":"?"})"),
               voi([](CauHinh& ch) { ch.cua_so = ViTriCuaSo{1, 2, 300, 400, false}; })},
        CaNhan{"placement_array_of_4", voi_nut_token(R"(,"cua_so":[5,-6,700,800])"),
               voi([](CauHinh& ch) { ch.cua_so = ViTriCuaSo{5, -6, 700, 800, false}; })},
        CaNhan{"placement_array_of_5", voi_nut_token(R"(,"cua_so":[5,-6,700,800,true])"),
               voi([](CauHinh& ch) { ch.cua_so = ViTriCuaSo{5, -6, 700, 800, true}; })}),
    TenCa{});

INSTANTIATE_TEST_SUITE_P(
    DangMang, DuocNhan,
    ::testing::Values(
        CaNhan{"two_texts", R"(["a","b"])", toi_thieu()},
        CaNhan{"cut_after_khay", R"(["a","b","c",["d"],true])", voi([](CauHinh& ch) {
                   ch.trung_tam = "c";
                   ch.ten_mien_du_phong = {"d"};
                   ch.khay = true;
               })},
        CaNhan{"eight_with_placement_array", R"( ["a","b","c",[],true,false,false,[1,2,300,400]] )",
               voi([](CauHinh& ch) {
                   ch.trung_tam = "c";
                   ch.khay = true;
                   ch.giu_thuc = false;
                   ch.thong_bao = false;
                   ch.cua_so = ViTriCuaSo{1, 2, 300, 400, false};
               })},
        CaNhan{"eight_with_placement_object", R"(["a","b","",[],false,true,true,{"x":1,"y":2,"rong":3,"cao":4}])",
               voi([](CauHinh& ch) { ch.cua_so = ViTriCuaSo{1, 2, 3, 4, false}; })},
        CaNhan{"eight_with_null", R"(["a","b","",[],false,true,true,null])", toi_thieu()}),
    TenCa{});

// ================================================================ the writer

CauHinh day_du() {
    CauHinh ch;
    ch.nut = "nut-1";
    ch.token = "tk";
    ch.trung_tam = "https://tt.vn/a";
    ch.ten_mien_du_phong = {"https://a.vn", "q\"\\\n\x01\xC3\xA9"};
    ch.khay = true;
    ch.giu_thuc = false;
    ch.thong_bao = true;
    ch.cua_so = ViTriCuaSo{-1920, 0, 1280, 820, true};
    return ch;
}

TEST(GhiCauHinh, DefaultRecordBytes) {
    EXPECT_EQ(dinh_dang_cau_hinh(CauHinh{}).value(),
              "{\n"
              "  \"nut\": \"\",\n"
              "  \"token\": \"\",\n"
              "  \"trung_tam\": \"\",\n"
              "  \"ten_mien_du_phong\": [],\n"
              "  \"khay\": false,\n"
              "  \"giu_thuc\": true,\n"
              "  \"thong_bao\": true,\n"
              "  \"cua_so\": null\n"
              "}");
}

TEST(GhiCauHinh, FullRecordBytes) {
    EXPECT_EQ(dinh_dang_cau_hinh(day_du()).value(),
              "{\n"
              "  \"nut\": \"nut-1\",\n"
              "  \"token\": \"tk\",\n"
              "  \"trung_tam\": \"https://tt.vn/a\",\n"
              "  \"ten_mien_du_phong\": [\n"
              "    \"https://a.vn\",\n"
              "    \"q\\\"\\\\\\n\\u0001\xC3\xA9\"\n"
              "  ],\n"
              "  \"khay\": true,\n"
              "  \"giu_thuc\": false,\n"
              "  \"thong_bao\": true,\n"
              "  \"cua_so\": {\n"
              "    \"x\": -1920,\n"
              "    \"y\": 0,\n"
              "    \"rong\": 1280,\n"
              "    \"cao\": 820,\n"
              "    \"phong_to\": true\n"
              "  }\n"
              "}");
}

TEST(XuatJsonCauHinh, CompactBytes) {
    EXPECT_EQ(xuat_json_cau_hinh(CauHinh{}),
              R"({"nut":"","token":"","trung_tam":"","ten_mien_du_phong":[],"khay":false,"giu_thuc":true,)"
              R"("thong_bao":true,"cua_so":null})");
    EXPECT_EQ(xuat_json_cau_hinh(day_du()),
              R"({"nut":"nut-1","token":"tk","trung_tam":"https://tt.vn/a","ten_mien_du_phong":["https://a.vn",)"
              "\"q\\\"\\\\\\n\\u0001\xC3\xA9\"],"
              R"("khay":true,"giu_thuc":false,"thong_bao":true,)"
              R"("cua_so":{"x":-1920,"y":0,"rong":1280,"cao":820,"phong_to":true}})");
}

struct CaThoat {
    std::string van_ban;
    std::string json;
};

// Each text as it appears between the quotes of the `nut` member.
TEST(GhiCauHinh, StringEscapes) {
    const std::vector<CaThoat> bang = {
        {"\"", "\\\""},          {"\\", "\\\\"},         {"\b", "\\b"},         {"\t", "\\t"},
        {"\n", "\\n"},           {"\f", "\\f"},          {"\r", "\\r"},         {std::string(1, '\0'), "\\u0000"},
        {"\x01", "\\u0001"},     {"\x0b", "\\u000b"},    {"\x1f", "\\u001f"},   {"\x7f", "\x7f"},
        {"/", "/"},              {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xE2\x80\xA8", "\xE2\x80\xA8"}, {"a b", "a b"},
    };
    for (const auto& ca : bang) {
        CauHinh ch;
        ch.nut = ca.van_ban;
        const std::string mong_doi = "{\n  \"nut\": \"" + ca.json + "\",\n";
        EXPECT_THAT(dinh_dang_cau_hinh(ch).value(), StartsWith(mong_doi)) << ca.json;
        EXPECT_THAT(xuat_json_cau_hinh(ch), StartsWith("{\"nut\":\"" + ca.json + "\",")) << ca.json;
    }
}

TEST(GhiCauHinh, RoundTripsThroughTheReader) {
    CauHinh moi_ky_tu = toi_thieu();
    for (int c = 0; c < 0x80; ++c) moi_ky_tu.trung_tam += static_cast<char>(c);
    moi_ky_tu.ten_mien_du_phong = {"", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "/\\/"};
    CauHinh bien = toi_thieu();
    bien.cua_so = ViTriCuaSo{INT32_MIN, INT32_MAX, 0, UINT32_MAX, false};

    for (const CauHinh& ch : {CauHinh{}, day_du(), moi_ky_tu, bien}) {
        EXPECT_EQ(phan_tich_cau_hinh(dinh_dang_cau_hinh(ch).value()), ch);
        EXPECT_EQ(phan_tich_cau_hinh(xuat_json_cau_hinh(ch)), ch);
    }
}

TEST(GhiCauHinh, TextThatIsNotUtf8) {
    const std::vector<std::function<void(CauHinh&)>> hong = {
        [](CauHinh& ch) { ch.nut = "\xFF"; },
        [](CauHinh& ch) { ch.token = "ab\xC3"; },
        [](CauHinh& ch) { ch.trung_tam = "\xED\xA0\x80"; },  // an encoded surrogate
        [](CauHinh& ch) { ch.ten_mien_du_phong = {"ok", "\xC0\xAF"}; },
    };
    for (const auto& sua : hong) {
        const CauHinh ch = voi(sua);
        // The file would read back as the default record: refused.
        const auto ghi = dinh_dang_cau_hinh(ch);
        ASSERT_FALSE(ghi.has_value());
        EXPECT_THAT(ghi.error(), HasSubstr("(os error "));
        // The compact form cannot fail: it stays valid JSON with U+FFFD in place.
        const std::string gon = xuat_json_cau_hinh(ch);
        EXPECT_TRUE(os::is_valid_utf8(gon));
        EXPECT_TRUE(nlohmann::json::accept(gon));
        EXPECT_THAT(gon, HasSubstr("\xEF\xBF\xBD"));
    }
}

// ================================================================ the token at rest

std::string doc_byte(const fs::path& duong) {
    std::ifstream vao(duong, std::ios::binary);
    return {std::istreambuf_iterator<char>(vao), std::istreambuf_iterator<char>()};
}

void viet_byte(const fs::path& duong, std::string_view noi_dung) {
    std::ofstream ra(duong, std::ios::binary | std::ios::trunc);
    ra << noi_dung;
}

TEST(BaoVeToken, SealsUnderAPrivateKeyAndOpensAgain) {
    testhost::TempDir thu;
    const fs::path khoa = thu / "rieng" / "khoa";
    const std::string token = "tok-\xC3\xA9-\0-end"s;

    const auto lan_1 = bao_ve_token(token, khoa);
    ASSERT_TRUE(lan_1.has_value()) << lan_1.error().text();
    EXPECT_THAT(*lan_1, StartsWith(std::string(kTienToTokenBaoVe)));
    EXPECT_THAT(*lan_1, Not(HasSubstr("tok-")));
    EXPECT_TRUE(os::is_valid_utf8(*lan_1));  // it goes into a JSON text
    EXPECT_EQ(mo_token(*lan_1, khoa), token);

    // The key is made once and kept: a value sealed before opens after later seals.
    const auto khoa_truoc = doc_byte(khoa);
    const auto lan_2 = bao_ve_token(token, khoa);
    ASSERT_TRUE(lan_2.has_value());
    EXPECT_NE(*lan_1, *lan_2);  // a fresh nonce each time
    EXPECT_EQ(doc_byte(khoa), khoa_truoc);
    EXPECT_EQ(mo_token(*lan_1, khoa), token);
    EXPECT_EQ(mo_token(*lan_2, khoa), token);

#ifdef _WIN32
    // The system keeps the user's key: no key file is made, not even its
    // folder, and the place named does not matter to the opening.
    EXPECT_FALSE(fs::exists(khoa.parent_path()));
    EXPECT_EQ(mo_token(*lan_1, thu / "noi-khac"), token);
#else
    EXPECT_EQ(fs::status(khoa).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(khoa.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::file_size(khoa), 32u);
    // Nothing but the key is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(khoa.parent_path()), fs::directory_iterator()), 1);
#endif
}

TEST(BaoVeToken, EmptyTokenIsTheEmptyTextAndMakesNoKey) {
    testhost::TempDir thu;
    EXPECT_EQ(bao_ve_token("", thu / "khoa").value(), "");
    EXPECT_EQ(bao_ve_token("", std::nullopt).value(), "");
    EXPECT_FALSE(fs::exists(thu / "khoa"));
    EXPECT_EQ(mo_token("", thu / "khoa"), "");
}

TEST(BaoVeToken, PlainValueIsTakenAsItIs) {
    testhost::TempDir thu;
    for (const std::string gia_tri : {"abc", "vo1", "VO1:abc", " vo1:x", "eyJhbGciOi.x.y"}) {
        EXPECT_EQ(mo_token(gia_tri, thu / "khoa"), gia_tri);
        EXPECT_EQ(mo_token(gia_tri, std::nullopt), gia_tri);
    }
}

TEST(BaoVeToken, SealedValueThatCannotBeOpenedGivesEmpty) {
    testhost::TempDir thu;
    const fs::path khoa = thu / "khoa";
    const std::string kin = bao_ve_token("bi-mat", khoa).value();
    const fs::path khoa_khac = thu / "khac";
    (void)bao_ve_token("x", khoa_khac).value();

    const auto doi_ky_tu = [&](std::size_t vi_tri) {
        std::string khac = kin;
        khac[vi_tri] = khac[vi_tri] == 'A' ? 'B' : 'A';
        return khac;
    };
    const std::string ngan = kin.substr(0, kTienToTokenBaoVe.size() + 40);

    struct Ca {
        const char* ten;
        std::string gia_tri;
        std::optional<fs::path> khoa;
    };
    std::vector<Ca> bang = {
        {"one_character_changed_near_the_end", doi_ky_tu(kin.size() - 6), khoa},
        {"cut_short", ngan, khoa},
        {"shorter_than_nonce_and_tag", std::string(kTienToTokenBaoVe) + "AAAA", khoa},
        {"prefix_alone", std::string(kTienToTokenBaoVe), khoa},
        {"not_base64", std::string(kTienToTokenBaoVe) + "!!!!", khoa},
        {"trailing_garbage", kin + "*", khoa},
    };
#ifndef _WIN32
    // Wine's data protection leaves the middle of its blob (salt and key
    // fields) unchecked, so this change is tried only where the key is ours.
    bang.push_back({"one_character_changed", doi_ky_tu(kin.size() / 2), khoa});
    // The key is a file of its own here: a value opens under that file alone.
    bang.push_back({"another_users_key", kin, khoa_khac});
#endif
    for (const auto& ca : bang) EXPECT_EQ(mo_token(ca.gia_tri, ca.khoa), "") << ca.ten;

#ifdef _WIN32
    // The system's key opens it whatever place is named, and with none.
    EXPECT_EQ(mo_token(kin, thu / "khong-co"), "bi-mat");
    EXPECT_EQ(mo_token(kin, std::nullopt), "bi-mat");
#else
    // A key file of the wrong length opens nothing either.
    viet_byte(khoa, "short");
    EXPECT_EQ(mo_token(kin, khoa), "");
#endif
}

#ifndef _WIN32
// Only a key that was read can say a value is not this user's: when the key
// cannot be read the value is left unopened (none), not taken for no token,
// and it opens again once the key is back.
TEST(BaoVeToken, KeyThatCannotBeReadLeavesTheValueUnopened) {
    testhost::TempDir thu;
    const fs::path khoa = thu / "khoa";
    const std::string kin = bao_ve_token("bi-mat", khoa).value();
    const fs::path cat = thu / "khoa-cat";
    fs::rename(khoa, cat);

    struct Ca {
        const char* ten;
        std::function<void(const fs::path&)> dat;  // what stands in the key file's place
    };
    const Ca bang[] = {
        {"missing", [](const fs::path&) {}},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directories(p / "ben-trong"); }},
        // A regular file whose read fails (with EIO), for any user, root included.
        {"read_error", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }},
        {"no_permission",
         [&](const fs::path& p) {
             fs::copy_file(cat, p);
             fs::permissions(p, fs::perms::none);
         }},
    };
    for (const auto& ca : bang) {
        SCOPED_TRACE(ca.ten);
        ca.dat(khoa);
        if (std::string_view(ca.ten) != "no_permission" || ::geteuid() != 0) {
            EXPECT_EQ(mo_token(kin, khoa), std::nullopt);
        }
        fs::remove_all(khoa);
    }
    EXPECT_EQ(mo_token(kin, std::nullopt), std::nullopt);

    fs::rename(cat, khoa);
    EXPECT_EQ(mo_token(kin, khoa), "bi-mat");
}
#endif

TEST(BaoVeToken, UnreadableKeyIsAnErrorAndStaysPut) {
    testhost::TempDir thu;
    fs::create_directories(thu / "khoa" / "ben-trong");
    const auto kq = bao_ve_token("t", thu / "khoa");
#ifdef _WIN32
    // No key file is read: the folder in its place is neither an error nor touched.
    ASSERT_TRUE(kq.has_value()) << kq.error().text();
    EXPECT_EQ(mo_token(*kq, thu / "khoa"), "t");
#else
    ASSERT_FALSE(kq.has_value());
    EXPECT_EQ(kq.error().kind(), os::ErrorKind::is_a_directory);
#endif
    EXPECT_TRUE(fs::is_directory(thu / "khoa" / "ben-trong"));

    const auto khong_cho = bao_ve_token("t", std::nullopt);
#ifdef _WIN32
    // No place is needed for a key the system keeps.
    ASSERT_TRUE(khong_cho.has_value()) << khong_cho.error().text();
    EXPECT_EQ(mo_token(*khong_cho, std::nullopt), "t");
#else
    ASSERT_FALSE(khong_cho.has_value());
    EXPECT_EQ(khong_cho.error().kind(), os::ErrorKind::not_found);
#endif
}

TEST(BaoVeToken, KeyOfTheWrongLengthIsReplaced) {
    testhost::TempDir thu;
    viet_byte(thu / "khoa", "short");
    const auto kin = bao_ve_token("t", thu / "khoa");
    ASSERT_TRUE(kin.has_value());
#ifdef _WIN32
    EXPECT_EQ(doc_byte(thu / "khoa"), "short");  // not a key here: left as it is
#else
    EXPECT_EQ(fs::file_size(thu / "khoa"), 32u);
#endif
    EXPECT_EQ(mo_token(*kin, thu / "khoa"), "t");
}

// ================================================================ on the test host

// A data folder and a per-user data home of their own, so the key file lands
// in a temporary folder rather than in the real user's home. The environment
// comes back as it was at the end of each test.
class TrenApp : public ::testing::Test {
protected:
    void SetUp() override {
        testhost::set_data_folders(moi_truong_, os::path_text(nha_.path()), os::path_text(nha_ / "cuc-bo"));
        app_ = testhost::make_app(du_lieu_.path());
    }

    fs::path tep() const { return du_lieu_ / "cau-hinh.json"; }
    // Where the key file goes on a system that keeps no per-user key itself.
    fs::path tep_khoa() const { return nha_ / "mirovanta-bao-ve" / "khoa-token"; }

    testhost::ScopedEnv moi_truong_;
    testhost::TempDir du_lieu_;
    testhost::TempDir nha_;
    std::shared_ptr<testhost::TestApp> app_;
};

using DocGhi = TrenApp;

TEST_F(DocGhi, NoFileReadsAsDefaultAndTheFirstSaveCreatesIt) {
    EXPECT_EQ(duong_cau_hinh(*app_), tep());
    EXPECT_EQ(doc_cau_hinh(*app_), CauHinh{});
    EXPECT_FALSE(fs::exists(tep()));

    EXPECT_EQ(ghi_cau_hinh(*app_, CauHinh{}), std::nullopt);
    EXPECT_EQ(doc_byte(tep()), dinh_dang_cau_hinh(CauHinh{}).value());

    EXPECT_EQ(ghi_cau_hinh(*app_, day_du()), std::nullopt);
    EXPECT_EQ(doc_cau_hinh(*app_), day_du());
}

TEST_F(DocGhi, FileHoldsTheTokenOnlySealed) {
    CauHinh ch = day_du();
    ch.token = "bi-mat-token-123";
    ASSERT_EQ(ghi_cau_hinh(*app_, ch), std::nullopt);

    const std::string byte = doc_byte(tep());
    EXPECT_THAT(byte, Not(HasSubstr("bi-mat-token-123")));
    const auto trong_tep = phan_tich_cau_hinh(byte);
    ASSERT_TRUE(trong_tep.has_value());
    EXPECT_THAT(trong_tep->token, StartsWith(std::string(kTienToTokenBaoVe)));
    // Apart from the token, the file is the record's indented form.
    CauHinh mong_doi = ch;
    mong_doi.token = trong_tep->token;
    EXPECT_EQ(byte, dinh_dang_cau_hinh(mong_doi).value());

    EXPECT_EQ(doc_cau_hinh(*app_), ch);
#ifdef _WIN32
    // The system keeps the key: nothing is written in the user's data home.
    EXPECT_TRUE(fs::is_empty(nha_.path()));
#else
    // The key lives in the user's data home, outside the data folder.
    EXPECT_TRUE(fs::exists(tep_khoa()));
    EXPECT_EQ(fs::status(tep_khoa()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(DocGhi, LegacyPlainTokenIsReadAndSealedByTheNextSave) {
    viet_byte(tep(), R"({"nut":"n","token":"cu-khong-kin","khay":true})");
    CauHinh ch = doc_cau_hinh(*app_);
    EXPECT_EQ(ch.token, "cu-khong-kin");
    EXPECT_TRUE(ch.khay);

    ch.thong_bao = false;  // any save will do
    ASSERT_EQ(ghi_cau_hinh(*app_, ch), std::nullopt);
    EXPECT_THAT(doc_byte(tep()), Not(HasSubstr("cu-khong-kin")));
    EXPECT_EQ(doc_cau_hinh(*app_), ch);
}

TEST_F(DocGhi, TokenOfAnotherKeyReadsEmptyWithTheRestKept) {
    ASSERT_EQ(ghi_cau_hinh(*app_, day_du()), std::nullopt);
#ifdef _WIN32
    // The system's key cannot be swapped from here: the sealed value is
    // changed near its end instead, where the key's signature is checked.
    std::string byte = doc_byte(tep());
    const auto cuoi = phan_tich_cau_hinh(byte).value().token;
    std::string khac = cuoi;
    char& c = khac[khac.size() - 8];
    c = c == 'A' ? 'B' : 'A';
    byte.replace(byte.find(cuoi), cuoi.size(), khac);
    viet_byte(tep(), byte);
#else
    std::string khoa_khac(32, '\x5a');
    viet_byte(tep_khoa(), khoa_khac);
#endif

    CauHinh mong_doi = day_du();
    mong_doi.token = "";
    EXPECT_EQ(doc_cau_hinh(*app_), mong_doi);
}

TEST_F(DocGhi, BrokenOrForeignContentIsDroppedByTheNextSave) {
    for (const std::string noi_dung : {"{", R"({"nut":"n","token":"t","them":[1,2],"them":{}})"}) {
        viet_byte(tep(), noi_dung);
        CauHinh ch = doc_cau_hinh(*app_);
        ch.trung_tam = "https://moi.vn";
        ASSERT_EQ(ghi_cau_hinh(*app_, ch), std::nullopt);
        const std::string byte = doc_byte(tep());
        EXPECT_THAT(byte, Not(HasSubstr("them")));
        EXPECT_EQ(doc_cau_hinh(*app_), ch);
    }
}

TEST_F(DocGhi, SaveReplacesTheFileInsteadOfRewritingIt) {
    ASSERT_EQ(ghi_cau_hinh(*app_, CauHinh{}), std::nullopt);
    const std::string cu = doc_byte(tep());
    // A second name for the old file: a write in place would change it too.
    fs::create_hard_link(tep(), du_lieu_ / "ban-cu");

    ASSERT_EQ(ghi_cau_hinh(*app_, day_du()), std::nullopt);
    EXPECT_EQ(doc_byte(du_lieu_ / "ban-cu"), cu);
    EXPECT_EQ(doc_cau_hinh(*app_), day_du());
    // No temporary file is left behind.
    std::vector<std::string> ten;
    for (const auto& muc : fs::directory_iterator(du_lieu_.path())) ten.push_back(muc.path().filename().string());
    EXPECT_THAT(ten, ::testing::UnorderedElementsAre("cau-hinh.json", "ban-cu"));
}

TEST_F(DocGhi, SymlinkedFileIsSavedThroughTheLink) {
#ifdef _WIN32
    // The C++ library of this build cannot make links, the system makes them
    // only with a privilege or in developer mode, and wine 8 makes none. The
    // Windows reading of links and junctions is tested in the OS layer's own
    // tests (WindowsLinks).
    GTEST_SKIP() << "no symbolic links to make here";
#endif
    // A chain: cau-hinh.json -> ../noi-khac/lien-ket -> that.json (relative).
    testhost::TempDir noi_khac;
    const fs::path dich = noi_khac / "that.json";
    viet_byte(dich, R"({"nut":"n","token":"cu-trong-sang"})");
    fs::create_symlink("that.json", noi_khac / "lien-ket");
    fs::create_symlink(noi_khac / "lien-ket", tep());
    EXPECT_EQ(doc_cau_hinh(*app_).token, "cu-trong-sang");

    ASSERT_EQ(ghi_cau_hinh(*app_, day_du()), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(tep()));
    EXPECT_TRUE(fs::is_symlink(noi_khac / "lien-ket"));
    EXPECT_THAT(doc_byte(dich), Not(HasSubstr("cu-trong-sang")));
    EXPECT_EQ(doc_cau_hinh(*app_), day_du());
    // The new file was made beside the target and renamed over it.
    std::vector<std::string> ten;
    for (const auto& muc : fs::directory_iterator(noi_khac.path())) ten.push_back(muc.path().filename().string());
    EXPECT_THAT(ten, ::testing::UnorderedElementsAre("that.json", "lien-ket"));

    // A link to a file not yet made: the first save creates the target.
    fs::remove(dich);
    ASSERT_EQ(ghi_cau_hinh(*app_, CauHinh{}), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(tep()));
    EXPECT_EQ(doc_byte(dich), dinh_dang_cau_hinh(CauHinh{}).value());
}

TEST_F(DocGhi, FileThatCannotBeReadIsNotOverwritten) {
    // Running as root, permissions block nothing; a folder in the file's place
    // makes the read fail with an I/O error (EISDIR) just as well.
    fs::create_directories(tep() / "giu-lai");
    EXPECT_EQ(doc_cau_hinh(*app_), CauHinh{});
#ifdef _WIN32
    EXPECT_THAT(ghi_cau_hinh(*app_, day_du()).value_or(""), HasSubstr("(os error 336)"));  // not on a directory
#else
    EXPECT_EQ(ghi_cau_hinh(*app_, day_du()), "Is a directory (os error 21)");
#endif
    EXPECT_TRUE(fs::is_directory(tep() / "giu-lai"));
    EXPECT_FALSE(fs::exists(tep_khoa()));  // refused before anything was done
}

// A FIFO in the file's place hung start-up; a link to /dev/zero ate memory
// without bound. Both, and a file past the size cap, read as the default
// record at once and are never replaced by a save.
TEST_F(DocGhi, FileThatIsNotRegularOrTooLargeReadsAsDefaultAndIsKept) {
    const std::string hop_le = R"({"nut":"n","token":"t","khay":true})";
    // The padding keeps the record valid: only its size refuses it.
    const std::string qua_lon = hop_le + std::string(kGioiHanCauHinh + 1 - hop_le.size(), ' ');
    struct Ca {
        const char* ten;
        std::function<void(const fs::path&)> dat;
    };
    const Ca cac_ca[] = {
#ifndef _WIN32
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
#endif
        {"over_the_cap", [&](const fs::path& p) { viet_byte(p, qua_lon); }},
    };
    for (const auto& ca : cac_ca) {
        SCOPED_TRACE(ca.ten);
        fs::remove(tep());
        ca.dat(tep());
        const auto loai = fs::symlink_status(tep()).type();
        EXPECT_EQ(doc_cau_hinh(*app_), CauHinh{});
        const auto loi = ghi_cau_hinh(*app_, day_du());
        ASSERT_TRUE(loi.has_value());
        EXPECT_THAT(*loi, HasSubstr("(os error "));
        EXPECT_EQ(fs::symlink_status(tep()).type(), loai);
    }
    EXPECT_EQ(fs::file_size(tep()), kGioiHanCauHinh + 1);
    EXPECT_FALSE(fs::exists(tep_khoa()));
}

// The cap of this file is larger than the other files' one.
TEST_F(DocGhi, RecordUpToItsCapIsRead) {
    const std::string hop_le = R"({"nut":"n","token":"t","khay":true})";
    viet_byte(tep(), hop_le + std::string(kGioiHanCauHinh - hop_le.size(), '\n'));
    EXPECT_TRUE(doc_cau_hinh(*app_).khay);
    EXPECT_GT(kGioiHanCauHinh, os::kReadLimit);
}

TEST_F(DocGhi, TextThatIsNotUtf8IsRefusedAndTheFileKept) {
    ASSERT_EQ(ghi_cau_hinh(*app_, day_du()), std::nullopt);
    const std::string cu = doc_byte(tep());
    CauHinh hong = day_du();
    hong.trung_tam = "https://\xFF.vn";
    const auto loi = ghi_cau_hinh(*app_, hong);
    ASSERT_TRUE(loi.has_value());
    EXPECT_THAT(*loi, HasSubstr("(os error "));
    EXPECT_EQ(doc_byte(tep()), cu);
}

TEST_F(DocGhi, WithoutAPlaceForTheKeyTheTokenIsNeverWrittenInTheClear) {
    // Neither XDG_DATA_HOME nor HOME; on Windows neither APPDATA nor LOCALAPPDATA.
    testhost::set_data_folders(moi_truong_, std::nullopt, std::nullopt);
    moi_truong_.set("HOME", std::nullopt);
    CauHinh ch = day_du();
    ch.token = "bi-mat-khong-cho";
    const auto loi = ghi_cau_hinh(*app_, ch);
#ifdef _WIN32
    // The system keeps the user's key: the token is sealed and read back all
    // the same.
    ASSERT_EQ(loi, std::nullopt);
    EXPECT_THAT(doc_byte(tep()), Not(HasSubstr("bi-mat-khong-cho")));
    EXPECT_THAT(phan_tich_cau_hinh(doc_byte(tep())).value_or(CauHinh{}).token, StartsWith(std::string(kTienToTokenBaoVe)));
    EXPECT_EQ(doc_cau_hinh(*app_), ch);
    ASSERT_TRUE(os::remove_file(tep()));
#else
    ASSERT_TRUE(loi.has_value());
    EXPECT_THAT(*loi, HasSubstr("(os error "));
    EXPECT_FALSE(fs::exists(tep()));
#endif

    // Signed out, there is nothing to seal.
    CauHinh khong_token = day_du();
    khong_token.token.clear();
    EXPECT_EQ(ghi_cau_hinh(*app_, khong_token), std::nullopt);
    EXPECT_EQ(doc_cau_hinh(*app_), khong_token);
}

// ================================================================ saving the placement

const ViTriCuaSo kViTriCu{10, 20, 1000, 700, false};

class LuuViTri : public TrenApp {
protected:
    void SetUp() override {
        TrenApp::SetUp();
        ban_dau_ = day_du();
        ban_dau_.cua_so = kViTriCu;
        ASSERT_EQ(ghi_cau_hinh(*app_, ban_dau_), std::nullopt);
        byte_ban_dau_ = doc_byte(tep());
    }

    testhost::TestWindow& tao_cua_so(const std::string& nhan = "main") {
        host::WindowSpec spec;
        spec.label = nhan;
        auto w = app_->create_window(spec).value();
        auto* cua_so = dynamic_cast<testhost::TestWindow*>(w.get());
        cua_so->position = {-7, 13};
        cua_so->size = {1280, 820};
        return *cua_so;
    }

    CauHinh ban_dau_;
    std::string byte_ban_dau_;
};

struct CaViTri {
    const char* ten;
    std::function<void(testhost::TestWindow&, testhost::TestApp&)> dat;
    std::optional<ViTriCuaSo> luu;  // none: nothing is written
};
void PrintTo(const CaViTri& ca, std::ostream* ra) { *ra << ca.ten; }

class LuuViTriBang : public LuuViTri, public ::testing::WithParamInterface<CaViTri> {};

TEST_P(LuuViTriBang, SavesOrLeavesTheFile) {
    auto& cua_so = tao_cua_so();
    GetParam().dat(cua_so, *app_);
    luu_vi_tri_cua_so(*app_);
    if (!GetParam().luu) {
        EXPECT_EQ(doc_byte(tep()), byte_ban_dau_);
        return;
    }
    CauHinh mong_doi = ban_dau_;
    mong_doi.cua_so = GetParam().luu;
    EXPECT_EQ(doc_cau_hinh(*app_), mong_doi);
}

INSTANTIATE_TEST_SUITE_P(
    TrangThai, LuuViTriBang,
    ::testing::Values(
        CaViTri{"normal", [](auto&, auto&) {}, ViTriCuaSo{-7, 13, 1280, 820, false}},
        CaViTri{"maximised", [](auto& w, auto&) { w.maximized = true; }, ViTriCuaSo{-7, 13, 1280, 820, true}},
        CaViTri{"minimised", [](auto& w, auto&) { w.minimized = true; }, std::nullopt},
        CaViTri{"width_199", [](auto& w, auto&) { w.size = {199, 820}; }, std::nullopt},
        CaViTri{"height_199", [](auto& w, auto&) { w.size = {820, 199}; }, std::nullopt},
        CaViTri{"exactly_200", [](auto& w, auto&) { w.size = {200, 200}; }, ViTriCuaSo{-7, 13, 200, 200, false}},
        CaViTri{"position_query_fails", [](auto&, auto& a) { a.fail_operation("main.outer_position"); }, std::nullopt},
        CaViTri{"size_query_fails", [](auto&, auto& a) { a.fail_operation("main.inner_size"); }, std::nullopt},
        CaViTri{"maximised_query_fails_counts_as_not",
                [](auto& w, auto& a) {
                    w.maximized = true;
                    a.fail_operation("main.is_maximized");
                },
                ViTriCuaSo{-7, 13, 1280, 820, false}},
        CaViTri{"minimised_query_fails_counts_as_not",
                [](auto& w, auto& a) {
                    w.minimized = true;
                    a.fail_operation("main.is_minimized");
                },
                ViTriCuaSo{-7, 13, 1280, 820, false}},
        CaViTri{"window_without_web_view", [](auto& w, auto&) { w.set_has_webview(false); }, std::nullopt},
        CaViTri{"extreme_values",
                [](auto& w, auto&) {
                    w.position = {INT32_MIN, INT32_MAX};
                    w.size = {UINT32_MAX, 200};
                },
                ViTriCuaSo{INT32_MIN, INT32_MAX, UINT32_MAX, 200, false}}),
    TenCa{});

TEST_F(LuuViTri, WithoutWindowMainNothingHappens) {
    tao_cua_so("cap-nhat");
    luu_vi_tri_cua_so(*app_);
    EXPECT_EQ(doc_byte(tep()), byte_ban_dau_);
}

TEST_F(LuuViTri, UnchangedPlacementWritesNothing) {
    // A key the writer would drop shows whether the file was rewritten.
    std::string co_dau = byte_ban_dau_;
    co_dau.insert(1, "\n  \"dau\": 1,");
    viet_byte(tep(), co_dau);
    auto& cua_so = tao_cua_so();
    cua_so.position = {kViTriCu.x, kViTriCu.y};
    cua_so.size = {kViTriCu.rong, kViTriCu.cao};

    luu_vi_tri_cua_so(*app_);
    EXPECT_EQ(doc_byte(tep()), co_dau);

    // The maximised state alone is a change.
    cua_so.maximized = true;
    luu_vi_tri_cua_so(*app_);
    auto sau = doc_cau_hinh(*app_);
    ASSERT_TRUE(sau.cua_so.has_value());
    EXPECT_TRUE(sau.cua_so->phong_to);
    EXPECT_EQ(sau.nut, ban_dau_.nut);
    EXPECT_THAT(doc_byte(tep()), Not(HasSubstr("dau")));
}

TEST_F(LuuViTri, NoStoredPlacementIsAChange) {
    CauHinh khong_vi_tri = ban_dau_;
    khong_vi_tri.cua_so.reset();
    ASSERT_EQ(ghi_cau_hinh(*app_, khong_vi_tri), std::nullopt);
    tao_cua_so();
    luu_vi_tri_cua_so(*app_);
    EXPECT_EQ(doc_cau_hinh(*app_).cua_so, (ViTriCuaSo{-7, 13, 1280, 820, false}));
}

TEST_F(LuuViTri, FailedWriteIsDropped) {
    fs::remove(tep());
    fs::create_directories(tep() / "giu-lai");
    tao_cua_so();
    luu_vi_tri_cua_so(*app_);  // must neither throw nor replace the folder
    EXPECT_TRUE(fs::is_directory(tep() / "giu-lai"));
}

}  // namespace
