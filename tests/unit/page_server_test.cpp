/*
 * Tests how the page server turns a request path into a key of the page table and serves that
 * page's bytes. An empty path or "/" gives "/index.html", percent escapes are decoded, one
 * trailing "/" is dropped, ".html" is added when missing, and any path that names no page falls
 * back to the index. The lookup given to serve_page reads the same table the expected bytes are
 * taken from, so key and content are checked together.
 */
#include "ngu_canh/ngu_canh.hpp"
#include "platform/page_server.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(PageServer, PathTable) {
    const auto ngu_canh = lap_ngu_canh(mo_ta_bang_trang());
    const host::PageLookup lookup = [&](std::string_view key) { return ngu_canh.pages->lay(key); };
    struct Ca {
        const char* path;
        const char* key;
    };
    const Ca ca[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/khoi-dong.html", "/khoi-dong.html"},
        {"/khoi-dong", "/khoi-dong.html"},            // ".html" appended
        {"/khoi-dong.html/", "/khoi-dong.html"},      // one trailing "/" dropped
        {"/khoi-dong/", "/khoi-dong.html"},
        {"/kh%6Fi-dong.html", "/khoi-dong.html"},     // percent-escape
        {"/khoi%2Ddong", "/khoi-dong.html"},
        {"/cap-nhat.html", "/cap-nhat.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/nope", "/index.html"},                     // names no page
        {"/a/b", "/index.html"},
        {"/khoi-dong.html//", "/index.html"},         // only one "/" is dropped
        {"/KHOI-DONG.html", "/index.html"},           // keys match exactly
        {"/%zz", "/index.html"},                      // malformed escape kept
        {"khoi-dong.html", "/khoi-dong.html"},        // no leading "/"
    };
    for (const auto& c : ca) {
        auto served = host::serve_page(c.path, lookup);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->bytes, *ngu_canh.pages->lay(c.key)) << c.path;
    }
}

// Hex digits count in either case ("%4a" and "%4A" both give "J"); a lone "%", a short "%4" and a
// non-hex pair are copied as written, and "%00" yields one byte instead of ending the string.
TEST(PageServer, PercentDecoding) {
    EXPECT_EQ(host::percent_decode("a%20b"), "a b");
    EXPECT_EQ(host::percent_decode("%41%4a%4A"), "AJJ");
    EXPECT_EQ(host::percent_decode("%"), "%");
    EXPECT_EQ(host::percent_decode("%4"), "%4");
    EXPECT_EQ(host::percent_decode("%g1x"), "%g1x");
    EXPECT_EQ(host::percent_decode("%00").size(), 1u);
}

TEST(PageServer, NoTableGivesNothing) {
    // A lookup that finds nothing, not even "/index.html", leaves no fallback, so serve_page
    // returns an empty result.
    auto served = host::serve_page("/", [](std::string_view) { return std::optional<std::string>(); });
    EXPECT_FALSE(served);
}

}  // namespace
