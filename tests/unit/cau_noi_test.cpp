// The page bridge: the grant check before any command code, the host's own
// operations, a page's event payload handed on as its text, and the event
// script that carries data, never code.
#include "ngu_canh/cai_dat_build.hpp"
#include "ngu_canh/quyen.hpp"
#include "platform/json_text.hpp"
#include "platform/page_bridge.hpp"
#include "test_host/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using host::Json;
using testhost::TempDir;

// Fixture that drives a test host as a page would. Every command that passes the host's checks and
// is not one of the host's own operations lands in the recording handler, so an empty `reached`
// proves a refusal, or an answer by the host itself, happened before any command code ran.
class CauNoi : public ::testing::Test {
protected:
    // The window is created before the journal is cleared, so a test's journal holds only what its
    // own calls caused.
    void SetUp() override {
        // Records each call as "command@window" and answers "ok:" plus the command, so a test can
        // check both that the call got through and which command and window it carried.
        app->set_handlers(nullptr, nullptr, [this](host::App&, const host::Invocation& call) -> host::CommandResult {
            reached.push_back(call.command + "@" + call.window_label);
            return Json("ok:" + call.command);
        });
        host::WindowSpec spec;
        spec.label = "main";
        spec.title = "Mirovanta";
        // A failed ASSERT here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(app->create_window(spec));
        app->clear_journal();
    }

    // The window label fills the first two fields of the caller's description and the page address
    // the third. Tests change only the address, the command and sometimes the window.
    host::CommandResult goi(const std::string& url, const std::string& lenh, Json args = Json::object(),
                            const std::string& cua_so = "main") {
        return app->call_from_page({cua_so, cua_so, url}, lenh, std::move(args));
    }

    // Throws std::bad_cast if the host's window is not a TestWindow. It relies on SetUp having
    // created "main".
    testhost::TestWindow& main() { return dynamic_cast<testhost::TestWindow&>(*app->get_window("main")); }

    // Declared before `app` on purpose: members are built in declaration order, so the temporary
    // folder exists when make_app reads its path.
    TempDir tmp;
    std::shared_ptr<testhost::TestApp> app = testhost::make_app(tmp.path());
    std::vector<std::string> reached;
    // The grant tests build their addresses from these build-time values, so the tables follow
    // whatever origin and domain the build names.
    const std::string goc = cai_dat_build::kNguonNhaSanXuat;
    const std::string mien = cai_dat_build::kTenMienNhaSanXuat;
};

// A local page is the "vo" scheme, exactly lowercase, with the bare host localhost and a path that
// starts with "/". A missing path, a port, user info, a longer host, another scheme or an empty
// text is not local.
TEST_F(CauNoi, LocalPageClassification) {
    struct Ca {
        const char* url;
        bool local;
    };
    const Ca ca[] = {{"vo://localhost/khoi-dong.html", true}, {"vo://localhost/", true},
                     {"vo://localhost/a/b?x#y", true},         {"vo://localhost", false},
                     {"vo://localhost:1/x", false},            {"vo://u@localhost/x", false},
                     {"vo://localhost.evil/x", false},         {"vo://other/x", false},
                     {"http://localhost/x", false},            {"https://localhost/x", false},
                     {"VO://localhost/x", false},              {"", false}};
    // Streaming the address names the failing row, since one EXPECT covers the whole table.
    for (const auto& c : ca) EXPECT_EQ(host::is_local_page(c.url), c.local) << c.url;
}

// The grant table as these rows show it. The local page may call tin_vo and ds_ten_mien. The build
// origin may call nang_luc_vo and xem_may, including with an explicit ":443", but not with
// ":8443". Any https subdomain of the build domain passes, while the bare domain and plain http do
// not. Window "cap-nhat", a name that differs only in case or dashes, and the vo-tien-ich names
// are all refused.
TEST_F(CauNoi, OnlyGrantedCallsReachTheShell) {
    const std::string local = "vo://localhost/khoi-dong.html";
    struct Ca {
        std::string url, lenh, cua_so;
        bool qua;
    };
    const std::vector<Ca> ca = {
        {local, "tin_vo", "main", true},
        {local, "ds_ten_mien", "main", true},
        {goc + "/app", "nang_luc_vo", "main", true},
        {goc + "/app", "ds_ten_mien", "main", false},
        {goc + "/app", "tin_vo", "main", false},
        {goc + ":443/", "xem_may", "main", true},
        {"https://a.b." + mien + "/", "luu_may", "main", true},
        {"https://" + mien + "/", "xem_may", "main", false},
        {"http://app." + mien + "/", "xem_may", "main", false},
        {goc + ":8443/", "xem_may", "main", false},
        {"https://app." + mien + ".evil.test/", "xem_may", "main", false},
        {"https://127.0.0.1:9000/", "nang_luc_vo", "main", false},
        {local, "tin_vo", "cap-nhat", false},
        {local, "Tin_vo", "main", false},
        {local, "tin-vo", "main", false},
        {local, "vo-tien-ich:mo-ngoai|mo", "main", false},
        {local, "vo-tien-ich:thong-bao|gui", "main", false},
    };
    // Each row runs on a clean `reached`, so a leftover entry from an earlier row cannot hide a
    // refusal.
    for (const auto& c : ca) {
        SCOPED_TRACE(c.url + " " + c.lenh + " in " + c.cua_so);
        reached.clear();
        auto r = goi(c.url, c.lenh, Json::object(), c.cua_so);
        if (c.qua) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, Json("ok:" + c.lenh));
            EXPECT_THAT(reached, ::testing::ElementsAre(c.lenh + "@" + c.cua_so));
        } else {
            ASSERT_FALSE(r);
            // The refusal text comes from loi_tu_choi on the command string exactly as the page
            // sent it.
            EXPECT_EQ(r.error(), loi_tu_choi(c.lenh));  // names the command as sent
            EXPECT_TRUE(reached.empty());
        }
    }
}

// An array in place of the argument object is not refused: a granted call with it still succeeds.
TEST_F(CauNoi, ArgumentsThatAreNotAnObjectBecomeEmpty) {
    ASSERT_TRUE(goi("vo://localhost/x", "tin_vo", Json::array({1, 2})));
}

// The "vo:window|" operations are answered by the host from the test window's fields. Reads return
// what was set here, with a negative x kept as-is. Toggling twice restores the starting state.
TEST_F(CauNoi, WindowOperations) {
    const std::string url = goc + "/";
    main().maximized = false;
    main().size = {1000, 700};
    main().position = {-5, 7};
    EXPECT_EQ(*goi(url, "vo:window|is_maximized"), Json(false));
    EXPECT_EQ(*goi(url, "vo:window|inner_size"), Json({{"width", 1000}, {"height", 700}}));
    EXPECT_EQ(*goi(url, "vo:window|outer_position"), Json({{"x", -5}, {"y", 7}}));
    EXPECT_EQ(*goi(url, "vo:window|title"), Json("Mirovanta"));
    ASSERT_TRUE(goi(url, "vo:window|toggle_maximize"));
    EXPECT_TRUE(main().maximized);
    ASSERT_TRUE(goi(url, "vo:window|toggle_maximize"));
    EXPECT_FALSE(main().maximized);
    ASSERT_TRUE(goi(url, "vo:window|start_dragging"));
    EXPECT_THAT(app->journal(), ::testing::Contains("main.start_dragging"));
    // Nothing that moves, resizes, shows, hides or closes a window is offered.
    for (const char* bi_cam : {"vo:window|close", "vo:window|hide", "vo:window|set_size", "vo:window|show"})
        EXPECT_FALSE(goi(url, bi_cam)) << bi_cam;
    // No window operation, served or refused, ever reached the command handler.
    EXPECT_TRUE(reached.empty());
}

// Listening hands back a fresh id on every call, even for the same event name. Emitting records
// the event on the app. emit_to runs a dispatch script in the target window.
TEST_F(CauNoi, EventAndAppOperations) {
    const std::string url = "vo://localhost/khoi-dong.html";
    auto id1 = goi(url, "vo:event|listen", {{"event", "xin-dong"}});
    auto id2 = goi(url, "vo:event|listen", {{"event", "xin-dong"}});
    ASSERT_TRUE(id1 && id2);
    // Two listens on "xin-dong" must not share an id, or removing one would remove both.
    EXPECT_NE(*id1, *id2);
    EXPECT_FALSE(goi(url, "vo:event|listen", Json::object()));  // event name required
    ASSERT_TRUE(goi(url, "vo:event|emit", {{"event", "tu-trang"}, {"payload", {{"a", 1}}}}));
    ASSERT_EQ(app->emitted().size(), 1u);
    EXPECT_EQ(app->emitted()[0].name, "tu-trang");
    EXPECT_EQ(app->emitted()[0].payload, Json({{"a", 1}}));

    // The payload is the number 5, and the expected script is the one event_dispatch_script builds
    // for the same name and value.
    ASSERT_TRUE(goi(url, "vo:event|emit_to", {{"target", "main"}, {"event", "rieng"}, {"payload", 5}}));
    ASSERT_EQ(main().evaluated.size(), 1u);
    EXPECT_EQ(main().evaluated[0], host::event_dispatch_script("rieng", 5));
    // Only to a document that may listen: none of another window, none at an
    // address without the grant. The caller learns nothing of it either way.
    host::WindowSpec other;
    other.label = "cap-nhat";
    ASSERT_TRUE(app->create_window(other));
    // A delivery the host declines still answers success with JSON null, the same answer as a
    // delivery that happened. The page cannot tell the two apart.
    EXPECT_EQ(goi(url, "vo:event|emit_to", {{"target", "cap-nhat"}, {"event", "rieng"}}), Json());
    EXPECT_TRUE(dynamic_cast<testhost::TestWindow&>(*app->get_window("cap-nhat")).evaluated.empty());
    // Moving main to an address without the grant stops delivery to it. The evaluated count stays
    // at the single earlier script.
    main().current_url = goc + ":8443/";
    EXPECT_EQ(goi(url, "vo:event|emit_to", {{"target", "main"}, {"event", "rieng"}}), Json());
    EXPECT_EQ(main().evaluated.size(), 1u);

    // Path operations work on the text alone: "a" joined with "b/../c" folds the ".." into "a/c",
    // and extname gives only the last extension, without its dot.
    EXPECT_EQ(*goi(url, "vo:app|version"), Json("0.1.43"));
    EXPECT_EQ(*goi(url, "vo:app|name"), Json("Mirovanta"));
    EXPECT_EQ(*goi(url, "vo:path|join", {{"paths", {"a", "b/../c"}}}), Json("a/c"));
    EXPECT_EQ(*goi(url, "vo:path|extname", {{"path", "/x/y.tar.gz"}}), Json("gz"));
    EXPECT_EQ(*goi(url, "vo:path|is_absolute", {{"path", "rel"}}), Json(false));
}

// Limits on path arguments: at most 4096 parts for join, kMaxPathBytes bytes per path, and for
// join the parts' bytes summed. Type errors are reported before length errors.
TEST_F(CauNoi, PathOperationsRefuseWhatNoPathIs) {
    const std::string url = "vo://localhost/khoi-dong.html";
    // Rows sit just at and just past this bound, so an off-by-one in either direction fails a row.
    const std::size_t most = host::kMaxPathBytes;
    // Builds a JSON array of n copies of one string, e.g. parts(3, "a") is ["a","a","a"].
    auto parts = [](std::size_t n, const std::string& part) { return Json(std::vector<std::string>(n, part)); };
    // Wraps the host's own formatter, so these rows check which key and reason are named and leave
    // the surrounding wording to the host.
    auto error = [](const std::string& lenh, const std::string& key, const std::string& why) {
        return host::argument_refused(lenh, key, why);
    };
    // The expected reason spells out 65536, the byte bound the host reports for a path.
    const std::string too_long = "longer than 65536 bytes";
    // The join of 4096 "a" parts: one "a" and then 4095 "/a", 8191 bytes in all.
    std::string a_4096 = "a";
    for (int i = 1; i < 4096; ++i) a_4096 += "/a";
    struct Ca {
        std::string lenh;
        Json args;
        // Set for rows that succeed. When it is empty, `loi` holds the exact error text.
        std::optional<Json> ra;  // the answer
        std::string loi = "";    // or the error text
    };
    // Two parts of most/2 bytes give most+1 bytes joined, yet pass, because the "in all" sum
    // counts parts only, not separators. A part of `most` bytes plus "y" sums to most+1 and is
    // refused. A part of most+1 next to a number reports the number's type, not the length.
    const std::vector<Ca> ca = {
        {"vo:path|join", {{"paths", parts(4096, "a")}}, Json(a_4096)},
        {"vo:path|join", {{"paths", parts(4097, "a")}}, std::nullopt,
         error("vo:path|join", "paths", "more than 4096 parts")},
        {"vo:path|join", {{"paths", parts(2, std::string(most / 2, 'x'))}},
         Json(std::string(most / 2, 'x') + "/" + std::string(most / 2, 'x'))},
        {"vo:path|join", {{"paths", Json::array({std::string(most, 'x'), "y"})}}, std::nullopt,
         error("vo:path|join", "paths", too_long + " in all")},
        {"vo:path|join", {{"paths", Json::array({std::string(most + 1, 'x'), 5})}}, std::nullopt,
         error("vo:path|join", "paths", "type must be string, but is number")},
        // A missing argument or one of another type, in the host's words with the reader's description.
        {"vo:path|join", Json::object(), std::nullopt, "vo:path|join: the argument paths is missing"},
        {"vo:path|join", {{"paths", "a/b"}}, std::nullopt,
         "vo:path|join: the argument paths is refused: type must be array, but is string"},
        {"vo:path|dirname", {{"paths", {"a"}}}, std::nullopt, "vo:path|dirname: the argument path is missing"},
        {"vo:path|dirname", {{"path", Json::object()}}, std::nullopt,
         "vo:path|dirname: the argument path is refused: type must be string, but is object"},
        {"vo:path|normalize", {{"path", "/" + std::string(most - 1, 'x')}}, Json("/" + std::string(most - 1, 'x'))},
        {"vo:path|basename", {{"path", "/a/" + std::string(most - 3, 'x')}}, Json(std::string(most - 3, 'x'))},
        // Past the bound in bytes of UTF-8, each operation that takes a path.
        {"vo:path|normalize", {{"path", std::string(most - 1, 'x') + "\xc3\xa9"}}, std::nullopt,
         error("vo:path|normalize", "path", too_long)},
        {"vo:path|dirname", {{"path", std::string(most + 1, '/')}}, std::nullopt, error("vo:path|dirname", "path", too_long)},
        {"vo:path|extname", {{"path", std::string(15 << 20, 'x')}}, std::nullopt, error("vo:path|extname", "path", too_long)},
        {"vo:path|basename", {{"path", std::string(most + 1, 'x')}}, std::nullopt, error("vo:path|basename", "path", too_long)},
        {"vo:path|is_absolute", {{"path", std::string(most + 1, 'x')}}, std::nullopt,
         error("vo:path|is_absolute", "path", too_long)},
    };
    // The trace keeps only 60 characters of the arguments, since some rows carry strings of many
    // megabytes (15 << 20 bytes in one).
    for (const auto& c : ca) {
        SCOPED_TRACE(c.lenh + " " + c.args.dump().substr(0, 60));
        auto r = goi(url, c.lenh, c.args);
        if (c.ra) {
            // gtest streams the message only when the assertion fails, so r.error() is read only
            // on a failed result.
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.ra);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.loi);
        }
    }
}

// Wraps `inner` in `depth` brackets, e.g. nested(2, "x") is "[[x]]". nested(3, "{\"a\":{}}") is
// five levels deep.
std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The bound is judged by scanning bytes, not by parsing. Brackets inside strings are skipped, a
// backslash escapes the next byte, and a closer with no open level leaves the depth at zero. In
// the escaped-backslash row the string ends after "\\\\", so nested(64) sits inside the outer
// array at depth 65.
TEST(ArgsBounds, NestingAndSizeAreJudgedOnTheTextAlone) {
    struct Ca {
        std::string what;
        std::string text;
        bool within;
    };
    // A quoted string of exactly kMaxArgsBytes bytes: two quotes plus kMaxArgsBytes - 2 letters.
    // Adding one space is one byte over.
    const std::string big_string = "\"" + std::string(host::kMaxArgsBytes - 2, 'a') + "\"";
    const std::vector<Ca> ca = {
        {"empty object", "{}", true},
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"64 levels mixing objects", nested(63, "{\"k\":1}"), true},
        {"65 levels mixing objects", nested(64, "{\"k\":[]}"), false},
        {"brackets inside a text do not count", "[\"" + std::string(200, '[') + "\"]", true},
        {"an escaped quote does not end the text", "[\"\\\"" + std::string(200, '{') + "\"]", true},
        {"an escaped backslash does", "[\"\\\\\"," + nested(64) + "]", false},
        {"closers without openers keep the count at zero", "]]]]" + nested(64), true},
        {"a million levels", nested(1000000), false},
        {"exactly the size limit", big_string, true},
        {"one byte over", big_string + " ", false},
    };
    // An empty optional means within bounds. Otherwise it holds the reason.
    for (const auto& c : ca) EXPECT_EQ(!host::json_text_out_of_bounds(c.text).has_value(), c.within) << c.what;
}

// The check order: the grant first, then command-name length, then text size and depth, then JSON
// validity. Only then is a value built. A page without the grant gets the plain refusal even for a
// million levels or a missing text.
TEST_F(CauNoi, ArgumentTextIsCheckedAfterTheGrantAndBeforeAnyValue) {
    const std::string local = "vo://localhost/khoi-dong.html";
    // The explicit length keeps the embedded NUL and the "x" after it, 8 bytes. Without it the
    // string would stop at "tin_vo".
    const std::string lenh_nul = std::string("tin_vo\0x", 8);
    struct Ca {
        std::string url, lenh;
        std::optional<std::string> text;  // nothing: not representable as JSON
        std::optional<std::string> loi;  // nothing: the call reaches the shell
    };
    const std::vector<Ca> ca = {
        {local, "tin_vo", R"({"a":[1,"x"]})", std::nullopt},
        {local, "tin_vo", nested(64), std::nullopt},  // not an object: the shell gets {}
        {local, "tin_vo", nested(65), host::arguments_refused("tin_vo", "nested deeper than 64 levels")},
        {local, "tin_vo", nested(1000000), host::arguments_refused("tin_vo", "nested deeper than 64 levels")},
        {local, "tin_vo", "{\"a\":\"" + std::string(host::kMaxArgsBytes, 'x') + "\"}",
         host::arguments_refused("tin_vo", "larger than 16777216 bytes")},
        {local, "tin_vo", "{\"a\":", host::arguments_refused("tin_vo", "not a JSON text")},
        {local, "tin_vo", "", host::arguments_refused("tin_vo", "not a JSON text")},
        {local, "tin_vo", std::nullopt, host::arguments_refused("tin_vo", "not representable as JSON")},
        {"https://127.0.0.1:9000/", "tin_vo", std::nullopt, loi_tu_choi("tin_vo")},
        // A page without the grant learns nothing about its arguments.
        {"https://127.0.0.1:9000/", "tin_vo", nested(1000000), loi_tu_choi("tin_vo")},
        {goc + "/", "tin_vo", "{}", loi_tu_choi("tin_vo")},
        // The command as sent, NUL and all, up to 256 bytes; past them a text without it.
        {local, lenh_nul, "{}", loi_tu_choi(lenh_nul)},
        {local, std::string(256, 'x'), "{}", loi_tu_choi(std::string(256, 'x'))},
        {local, std::string(257, 'x'), "{}", std::string(host::kCommandNameTooLong)},
        {"https://127.0.0.1:9000/", std::string(4096, 'x'), "{}", std::string(host::kCommandNameTooLong)},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.url + " " + c.lenh + " " + c.text.value_or("(none)").substr(0, 40));
        reached.clear();
        // The string_view points into the row's text, which outlives the call. A missing text is
        // passed as nullopt.
        auto r = app->call_text_from_page({"main", "main", c.url}, c.lenh,
                                          c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
        if (!c.loi) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_THAT(reached, ::testing::ElementsAre(c.lenh + "@main"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.loi);
            // A separate size check, so an error cut at an embedded NUL cannot pass on its printed
            // form.
            EXPECT_EQ(r.error().size(), c.loi->size());
            EXPECT_TRUE(reached.empty());
        }
    }
    // The refusal text carries the whole command, including the bytes after the NUL.
    EXPECT_NE(loi_tu_choi(lenh_nul).find(lenh_nul), std::string::npos);
}

// scan_json at depth 64 and parse_json must agree on every row. A number is accepted only if a
// double can hold it after rounding: 0.00001e313 is 1e308 and passes, while 0.0001e313 is 1e309
// and is refused. Underflow such as 1e-400 passes. A lone or unpaired surrogate escape is refused.
TEST(JsonText, JudgedAsTheParserJudgesIt) {
    struct Ca {
        std::string text;
        bool valid;
    };
    const std::vector<Ca> ca = {
        {R"({"a":[1,-0,2.5e-3,{"b":null}],"c":true,"d":false})", true},
        {" \t\r\n[ 1 , \"x\" ] \n", true},
        {"5", true},
        {"\"\"", true},
        {"", false},
        {"  ", false},
        {"[1,]", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {"{1:2}", false},
        {"[1 2]", false},
        {"[1]]", false},
        {"[[1]", false},
        {R"({"a":1} x)", false},
        {"tru", false},
        {"nulls", false},
        // Numbers: the grammar, and what a double can hold.
        {"01", false},
        {"1.", false},
        {".5", false},
        {"+1", false},
        {"1e", false},
        {"1e+", false},
        {"-", false},
        {"1E-2", true},
        {"123456789012345678901234567890", true},
        {"1.7976931348623157e308", true},
        {"1.7976931348623158e308", true},  // rounds to the largest double
        {"1.7976931348623159e308", false},  // rounds past it
        {"-1e309", false},
        {"0.00001e313", true},
        {"0.0001e313", false},
        {"1" + std::string(308, '0'), true},
        {"1" + std::string(309, '0'), false},
        {"1e-400", true},
        {"0e99999999999999999999", true},
        {"1e-99999999999999999999", true},
        // Strings: escapes, surrogates, UTF-8, control characters.
        {R"("\"\\\/\b\f\n\r\t\u00e9\u0000")", true},
        {R"("\x")", false},
        {R"("\u12")", false},
        {R"("\u12g4")", false},
        {R"("\ud83d\ude00")", true},
        {R"("\ud83d")", false},
        {R"("\ud83dx")", false},
        {R"("\ud83d\u0041")", false},
        {R"("\ude00")", false},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
        {"\"\xc3\"", false},
        {"\"\xc0\x80\"", false},          // overlong
        {"\"\xed\xa0\x80\"", false},      // a surrogate in UTF-8
        {"\"\xf4\x90\x80\x80\"", false},  // past U+10FFFF
        {"\"\xff\"", false},
        {"\"\x1f\"", false},
        {"\"\x7f\"", true},
        {std::string("\"a\0b\"", 5), false},
        {std::string("[1]\0", 4), false},
        {"\"abc", false},
        {"[\xc3\xa9]", false},
        // A byte order mark first, and only there.
        {"\xef\xbb\xbf{}", true},
        {"\xef\xbb{}", false},
        {" \xef\xbb\xbf{}", false},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // Both judges run on every row, so any disagreement between the scanner and the parser
        // fails here.
        EXPECT_EQ(host::scan_json(c.text, 64), c.valid);
        EXPECT_EQ(!host::parse_json(c.text).is_discarded(), c.valid);
    }
    // Deeper than asked is refused, however valid.
    EXPECT_TRUE(host::scan_json(nested(64), 64));
    EXPECT_FALSE(host::scan_json(nested(65), 64));
    EXPECT_FALSE(host::scan_json(nested(3, "{\"a\":{}}"), 4));
}

// The callback is given each member of the outermost object only, in written order and with
// repeats kept. The key is given as written, quotes and escapes included. The value is its written
// text with the whitespace around it dropped, while inner spacing such as "[ ]" stays. An array or
// string at the top yields no members.
TEST(JsonText, MembersOfTheOutermostObjectAsWritten) {
    struct Ca {
        std::string text;
        std::vector<std::pair<std::string, std::string>> members;
    };
    const std::vector<Ca> ca = {
        {R"({"a":1,"b":{"c":[1,{"d":2}]},"a":"x"})", {{R"("a")", "1"}, {R"("b")", R"({"c":[1,{"d":2}]})"}, {R"("a")", R"("x")"}}},
        {" { \"k\" :\t\"v\" , \"e\\\"\" : [ ] } ", {{R"("k")", R"("v")"}, {R"("e\"")", "[ ]"}}},
        {R"({"s":"}{\"][,:","t":0})", {{R"("s")", R"("}{\"][,:")"}, {R"("t")", "0"}}},
        {"{}", {}},
        {R"([{"a":1}])", {}},
        {R"("{\"a\":1}")", {}},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<std::string, std::string>> met;
        // Each key and value is copied into a std::string as it arrives, and the collected list is
        // compared after the scan.
        ASSERT_TRUE(host::scan_json(c.text, 64, [&](const host::JsonMemberText& m) {
            met.emplace_back(std::string(m.key), std::string(m.value));
        }));
        EXPECT_EQ(met, c.members);
    }
}

TEST(JsonText, KeysReadWithTheirEscapes) {
    struct Ca {
        std::string token;
        bool payload;
    };
    const std::vector<Ca> ca = {
        {R"("payload")", true},
        {R"("pay\u006Coad")", true},
        {R"("p\u0061yload")", true},
        {R"("\u0070\u0061\u0079\u006c\u006f\u0061\u0064")", true},  // six to one, at the bound
        {R"("\u0070\u0061\u0079\u006c\u006f\u0061\u0064\/")", false},
        {R"("payload\u0000")", false},
        {R"("payloa")", false},
        {R"("Payload")", false},
        {R"("pay\/load")", false},
        {R"("")", false},
    };
    for (const auto& c : ca) EXPECT_EQ(host::json_key_is(c.token, "payload"), c.payload) << c.token;
}

// The payload is handed on as the exact text the page wrote, spacing and number spelling included,
// with "null" when there is none. The last top-level key that decodes to "payload" wins, as with
// parse_json. Any invalid part of the whole text refuses the call, and nothing is emitted or
// evaluated.
TEST_F(CauNoi, APagesPayloadGoesOnAsTheTextItCameAs) {
    const std::string url = "vo://localhost/khoi-dong.html";
    const std::string not_json = "not a JSON text";
    struct Ca {
        std::string what;
        std::string args;                           // after the event's name and target
        std::optional<std::string> payload;         // the text the listeners get
        std::optional<std::string> loi = std::nullopt;  // or why there is none
    };
    const std::vector<Ca> ca = {
        {"a value as written", R"("payload": [ 1 , 2.50, {"a" : "b"} ] })", R"([ 1 , 2.50, {"a" : "b"} ])"},
        {"no payload", R"("x":1})", "null"},
        {"strings holding braces and quotes", R"("payload":{"a":"}{\"][,","b":"\\"}})", R"({"a":"}{\"][,","b":"\\"})"},
        {"a payload key nested deeper is not the payload",
         R"("x":{"payload":1,"y":[{"payload":2}]},"payload":"\u00e9"})", R"("\u00e9")"},
        {"only nested ones", R"("x":{"payload":1}})", "null"},
        {"the last of repeated keys", R"("payload":1,"payload":{"b":2}})", R"({"b":2})"},
        {"an escaped key counts", R"("payload":1,"pay\u006coad":[3]})", "[3]"},
        {"and a plain one after it", R"("p\u0061yload":1,"payload":4})", "4"},
        {"a key that only looks like it", R"("payload\u0000":1,"Payload":2})", "null"},
        {"UTF-8 as it came", "\"payload\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        {"a payload that is not JSON", R"("payload":[1,})", std::nullopt, not_json},
        {"a payload of a lone surrogate", R"("payload":"\ud800"})", std::nullopt, not_json},
        {"a payload of bad UTF-8", "\"payload\":\"\xed\xa0\x80\"}", std::nullopt, not_json},
        {"a payload no double holds", R"("payload":1e400})", std::nullopt, not_json},
        {"a payload repeated whose first is not JSON", R"("payload":tru,"payload":1})", std::nullopt, not_json},
        {"what follows the payload is not JSON", R"("payload":1,"x":[})", std::nullopt, not_json},
        {"nor what follows the text", R"("payload":1} 2)", std::nullopt, not_json},
    };
    for (const auto& c : ca) {
        // Each row is run through both emit and emit_to, with the prefix each command needs.
        for (const std::string lenh : {"vo:event|emit", "vo:event|emit_to"}) {
            SCOPED_TRACE(c.what + " " + lenh);
            // Emitted events pile up across rows, so each row looks only at what came after this
            // count.
            const std::size_t earlier = app->emitted().size();
            main().evaluated.clear();
            // Each row's arguments carry the closing brace, so a row can also test what follows
            // the object.
            const std::string text = lenh == "vo:event|emit" ? R"({"event":"e",)" + c.args
                                                             : R"({"target":"main","event":"e",)" + c.args;
            auto r = app->call_text_from_page({"main", "main", url}, lenh, text);
            if (c.loi) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), host::arguments_refused(lenh, *c.loi));
                EXPECT_EQ(app->emitted().size(), earlier);
                EXPECT_TRUE(main().evaluated.empty());
                continue;
            }
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, Json());
            // The value parse_json keeps for "payload", as the whole text would give it.
            const Json parsed = host::parse_json(text);
            const Json value = parsed.contains("payload") ? parsed["payload"] : Json();
            if (lenh == "vo:event|emit") {
                const auto heard = app->emitted();
                ASSERT_EQ(heard.size(), earlier + 1);
                EXPECT_EQ(heard.back().name, "e");
                EXPECT_EQ(heard.back().text, c.payload);
                EXPECT_EQ(heard.back().payload, value);
            } else {
                ASSERT_EQ(main().evaluated.size(), 1u);
                // The script is built from the payload text itself, and that text must parse to
                // the same value as the full parse gives.
                EXPECT_EQ(main().evaluated[0], host::event_dispatch_script_json("e", *c.payload));
                EXPECT_EQ(host::parse_json(*c.payload), value);
            }
        }
    }
}

// The event a dispatch script hands the page: its name and its payload's value.
Json event_in(const std::string& script) {
    // Expects the exact dispatcher prefix and a trailing ");". It wraps the middle in brackets and
    // parses it as a two-element array of the name and a string. That string holds the payload's
    // JSON, which is parsed again. Any other shape gives JSON null.
    const std::string head = "window.__VO__&&window.__VO__.__nhan(";
    if (!script.starts_with(head) || !script.ends_with(");")) return Json();
    const Json both = host::parse_json("[" + script.substr(head.size(), script.size() - head.size() - 2) + "]");
    if (!both.is_array() || both.size() != 2 || !both[1].is_string()) return Json();
    return Json::array({both[0], host::parse_json(both[1].get<std::string>())});
}

// The same arguments sent as a parsed value and as text must give equal answers, equal refusals
// and equal emitted events. Cases cover escaped keys, a repeated "event", wrong types, a
// non-object, and a target without the grant.
TEST_F(CauNoi, APagesEventNameAndTargetAreReadAsBefore) {
    const std::string url = "vo://localhost/khoi-dong.html";
    struct Ca {
        std::string lenh;
        std::string text;
    };
    // Each as a value and as text: the same answers, the same refusals.
    const std::vector<Ca> ca = {
        {"vo:event|emit", R"({"ev\u0065nt":"a\"b","payload":0})"},
        {"vo:event|emit", R"({"event":"a","event":"b"})"},
        {"vo:event|emit", R"({"payload":1})"},
        {"vo:event|emit", R"({"event":1,"payload":1})"},
        {"vo:event|emit", R"([{"event":"a"}])"},
        {"vo:event|emit", R"("x")"},
        {"vo:event|emit_to", R"({"event":"a","payload":1})"},
        {"vo:event|emit_to", R"({"target":["main"],"event":"a"})"},
        {"vo:event|emit_to", R"({"target":"cap-nhat","event":"a","payload":1})"},
        {"vo:event|emit_to", R"({"target":"main","payload":1})"},
        {"vo:event|emit_to", R"({"t\u0061rget":"main","event":"\u00e9","payload":{"x":[]}})"},
    };
    for (const auto& c : ca) {
        SCOPED_TRACE(c.lenh + " " + c.text);
        // What each way emits, and what it evaluates in window main.
        auto emitted_since = [&](std::size_t earlier) {
            auto all = app->emitted();
            return std::vector<testhost::EmittedEvent>(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end());
        };
        main().evaluated.clear();
        std::size_t earlier = app->emitted().size();
        // The value form goes through parse_json first, so both ways start from the same text.
        auto as_value = goi(url, c.lenh, host::parse_json(c.text));
        const auto heard_value = emitted_since(earlier);
        const auto scripts_value = main().evaluated;
        main().evaluated.clear();
        earlier = app->emitted().size();
        auto as_text = app->call_text_from_page({"main", "main", url}, c.lenh, c.text);
        const auto heard_text = emitted_since(earlier);
        // Both ways must succeed together or fail together before their details are compared.
        ASSERT_EQ(as_text.has_value(), as_value.has_value());
        if (!as_value) {
            EXPECT_EQ(as_text.error(), as_value.error());
            EXPECT_TRUE(heard_text.empty());
            EXPECT_TRUE(main().evaluated.empty());
            continue;
        }
        EXPECT_EQ(*as_text, *as_value);
        ASSERT_EQ(heard_text.size(), heard_value.size());
        for (std::size_t i = 0; i < heard_text.size(); ++i) {
            EXPECT_EQ(heard_text[i].name, heard_value[i].name);
            EXPECT_EQ(heard_text[i].payload, heard_value[i].payload);
        }
        // The page's own text, whose value is what the host would have written.
        ASSERT_EQ(main().evaluated.size(), scripts_value.size());
        for (std::size_t i = 0; i < scripts_value.size(); ++i)
            EXPECT_EQ(event_in(main().evaluated[i]), event_in(scripts_value[i]));
    }
}

TEST(EventScript, HostilePayloadStaysData) {
    // A payload that would break out of a naive string splice.
    const Json payload = {{"x", "\");alert(1);(\""}, {"y", "</script>\u2028\u2029"}, {"z", "'`${1}`"}};
    // The name holds a quote, and the payload holds a quote-paren breakout, a closing script tag,
    // U+2028/U+2029 and a template literal. All of it must come through as inert string data.
    const std::string script = host::event_dispatch_script("a\"b", payload);
    // The script is exactly the dispatcher call with two JSON string literals.
    const std::string head = "window.__VO__&&window.__VO__.__nhan(";
    // An rfind starting at position 0 is a starts-with test.
    ASSERT_EQ(script.rfind(head, 0), 0u);
    ASSERT_TRUE(script.ends_with(");"));
    const std::string inner = script.substr(head.size(), script.size() - head.size() - 2);
    // Inside a JSON string literal every quote is preceded by a backslash. The first
    // quote-comma-quote is therefore where the name literal ends and the payload literal begins.
    const auto comma = inner.find("\",\"");
    ASSERT_NE(comma, std::string::npos);
    // comma + 1 keeps the name literal's closing quote, and comma + 2 starts at the payload
    // literal's opening quote.
    const Json ten = Json::parse(inner.substr(0, comma + 1));
    const Json du_lieu = Json::parse(inner.substr(comma + 2));
    EXPECT_EQ(ten, Json("a\"b"));
    // The payload literal holds the payload's JSON text, so it decodes twice: first to a string,
    // then to the original value.
    EXPECT_EQ(Json::parse(du_lieu.get<std::string>()), payload);
    // ASCII only: no raw line separators can end the literal in older engines.
    for (unsigned char c : script) EXPECT_LT(c, 0x80);
}

}  // namespace
