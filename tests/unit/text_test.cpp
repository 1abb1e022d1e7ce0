// The OS interface's text helpers: the one UTF-8 decoder and Unicode white space.
#include "platform/os.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, Utf8SequenceLength) {
    struct Case {
        std::string text;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", 1},
        {"\xC3\xA9", 2},
        {"\xE2\x80\x94", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"\xC0\x80", 0},          // overlong NUL
        {"\xE0\x80\xAF", 0},      // overlong '/'
        {"\xED\xA0\x80", 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
        {"\xE2\x80", 0},          // cut short
        {"\x80", 0},              // a stray continuation byte
        {"\xFF", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(os::utf8_sequence_length(c.text, 0), c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(os::utf8_sequence_length("a", 1), 0u);  // past the end
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\u00a0\u3000 1.2.3\u2028\u0085", "1.2.3"},
        {"a b\u2009c", "a b\u2009c"},        // inner blanks stay
        {"\u200b1.2.3\u200b", "\u200b1.2.3\u200b"},  // zero width space is not white space
        {"\xC2", "\xC2"},                   // a lone lead byte is not a blank
    };
    for (const auto& c : cases) EXPECT_EQ(os::trim_unicode_space(c.text), c.trimmed) << testing::PrintToString(c.text);
    EXPECT_EQ(os::leading_unicode_space("\u3000x"), 3u);
    EXPECT_EQ(os::leading_unicode_space("x "), 0u);
}

}  // namespace
