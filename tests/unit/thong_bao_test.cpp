// The notification gate: the switch, the 5 whole seconds on the steady clock,
// and the cut by code points.
#include "src/thong_bao.hpp"

#include "unit/vo_dong_thu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using thu::VoDong;

// Repeats `ky_tu` `lan` times; with a multi-byte `ky_tu` the byte length is `lan` times its size,
// so a case can set the code-point count apart from the byte count.
std::string lap(const std::string& ky_tu, std::size_t lan) {
    std::string ra;
    for (std::size_t i = 0; i < lan; ++i) ra += ky_tu;
    return ra;
}

// Each byte that starts no valid sequence counts as one code point, so the cut-short "\xE1\xBA"
// alone fills a count of 2: the lead byte does not swallow the following "a", and "ab" is never
// reached.
TEST(CatChuoi, CountsCodePoints) {
    const std::string bon_byte = "\U0001F600";  // four bytes, one character
    const std::string dau = "ắ";                // three bytes
    struct Ca {
        const char* ten;
        std::string vao;
        std::size_t so;
        std::string ra;
    };
    const std::vector<Ca> ca = {
        {"empty", "", 80, ""},
        {"100 ASCII to 80", lap("a", 100), 80, lap("a", 80)},
        {"80 four-byte characters stay whole", lap(bon_byte, 80), 80, lap(bon_byte, 80)},
        {"81 four-byte characters lose one", lap(bon_byte, 81), 80, lap(bon_byte, 80)},
        {"240 stays", lap(dau, 240), 240, lap(dau, 240)},
        {"241 loses the last", lap(dau, 240) + "z", 240, lap(dau, 240)},
        {"a combining mark is a character of its own", "e\xCC\x81x", 1, "e"},
        {"count 0", "abc", 0, ""},
        {"mixed widths", "a\xC3\xA9" + bon_byte + "b", 3, "a\xC3\xA9" + bon_byte},
        {"a stray byte counts as one", "\xFF" "ab", 2, "\xFF" "a"},
        {"a truncated sequence is not swallowed", "\xE1\xBA" "ab", 2, "\xE1\xBA"},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.ten);
        EXPECT_EQ(cat_chuoi(c.vao, c.so), c.ra);
    }
}

// The clock only moves forward, so each step advances it by the gap from the previous step. Worked
// through: 0 passes; 4900 is 4 whole seconds after 0 and is dropped; 5000 passes; 9999 is 4 whole
// seconds after 5000 and is dropped; 10000 passes. The recorded calls grow only on the passes.
TEST(GuiThongBao, FiveWholeSecondsSinceTheLastLetThrough) {
    VoDong vo;
    struct Buoc {
        std::chrono::milliseconds luc;
        bool gui;
    };
    // 4.9 s is 4 whole seconds: dropped, and the 5.0 s call is measured from 0.
    const std::vector<Buoc> buoc = {{0ms, true}, {4900ms, false}, {5000ms, true}, {9999ms, false}, {10000ms, true}};
    std::chrono::milliseconds bay_gio = 0ms;
    std::size_t da_gui = 0;
    for (const auto& b : buoc) {
        SCOPED_TRACE(b.luc.count());
        vo.dong_ho.advance(b.luc - bay_gio);
        bay_gio = b.luc;
        EXPECT_EQ(gui_thong_bao(*vo.app, "t", "b"), b.gui);
        da_gui += b.gui ? 1 : 0;
        EXPECT_EQ(vo.thong_bao->calls().size(), da_gui);
    }
}

// With the switch off the call is dropped before it starts the 5-second hold, so once the switch
// is on, a call at the same clock time goes through.
TEST(GuiThongBao, SwitchOffDropsWithoutHoldingTheNextBack) {
    VoDong vo(false, false);
    EXPECT_FALSE(gui_thong_bao(*vo.app, "t", "b"));
    EXPECT_TRUE(vo.thong_bao->calls().empty());
    vo.cau_hinh(false, true);
    EXPECT_TRUE(gui_thong_bao(*vo.app, "t", "b"));
    EXPECT_EQ(vo.thong_bao->calls().size(), 1u);
}

// A handover the facility refuses still answers false, but it starts the hold: a call 4 s later is
// dropped, and one at 5 s passes. The single recorded call is the refused one.
TEST(GuiThongBao, RefusedStillHoldsTheNextFiveSeconds) {
    VoDong vo;
    vo.thong_bao->set_accept(false);
    EXPECT_FALSE(gui_thong_bao(*vo.app, "t", "b"));
    vo.thong_bao->set_accept(true);
    vo.dong_ho.advance(4s);
    EXPECT_FALSE(gui_thong_bao(*vo.app, "t", "b"));
    EXPECT_EQ(vo.thong_bao->calls().size(), 1u);
    vo.dong_ho.advance(1s);
    EXPECT_TRUE(gui_thong_bao(*vo.app, "t", "b"));
}

// The title is cut to 80 code points and the body to 240, so 100 three-byte characters become 80
// whole ones and 241 "b" become 240; empty texts are handed over unchanged.
TEST(GuiThongBao, TextsAreCutBeforeTheyAreHandedOver) {
    VoDong vo;
    ASSERT_TRUE(gui_thong_bao(*vo.app, lap("ạ", 100), lap("b", 241)));
    vo.dong_ho.advance(5s);
    ASSERT_TRUE(gui_thong_bao(*vo.app, "", ""));
    const auto calls = vo.thong_bao->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].title, lap("ạ", 80));
    EXPECT_EQ(calls[0].body, lap("b", 240));
    EXPECT_EQ(calls[1].title, "");
    EXPECT_EQ(calls[1].body, "");
}

// An app made straight from make_app, and not the one `vo` wires up, makes gui_thong_bao answer
// false.
TEST(GuiThongBao, NoFacilityAnswersFalse) {
    VoDong vo;
    auto app = testhost::make_app(vo.thu_muc.path());
    EXPECT_FALSE(gui_thong_bao(*app, "t", "b"));
}

}  // namespace
