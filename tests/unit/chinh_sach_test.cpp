// Window `main`'s policies: the navigation rule, new windows, what reaches the
// system's default handler, and where downloads are saved.
#include "src/chinh_sach_cua_so.hpp"
#include "src/cua_so_chinh.hpp"
#include "src/vo.hpp"

#include "test_host/test_host.hpp"
#include "test_host/test_opener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

using testhost::TestOpener;

// Each test gets a fresh temporary data folder, an app built on it and a recording opener. Member
// order matters here: app is built from data's path, and d reads app's context, so both must come
// after what they use.
struct PolicyFixture : ::testing::Test {
    testhost::TempDir data;
    std::shared_ptr<testhost::TestApp> app = testhost::make_app(data.path());
    std::shared_ptr<TestOpener> opener = std::make_shared<TestOpener>();
    // The build's maker's domain: every row is written against it.
    const std::string d = app->context().maker_domain;

    // Registers the recording opener as the app's host::Opener before each test body, so addresses
    // handed outside are recorded in opener rather than reaching the system; a test that needs no
    // opener builds its own separate app.
    void SetUp() override { app->manage<host::Opener>(opener); }
};

using NavigationRule = PolicyFixture;

TEST_F(NavigationRule, LoadsOnlyOwnOriginsAndHandsWebAndMailOutside) {
    struct Row {
        std::string address;
        bool loads;
        // An empty optional means the opener must receive nothing for this row.
        std::optional<std::string> opened;  // what the system's handler receives
    };
    const Row rows[] = {
        // the maker's domain over https: itself, any depth, any port
        {"https://" + d + "/", true, {}},
        {"https://app." + d + "/", true, {}},
        {"https://a.b." + d + ":8443/x?y#z", true, {}},
        {"HTTPS://App." + d + "/", true, {}},
        {"https://user:pw@app." + d + "/", true, {}},
        // http on the domain goes to the browser, normalised
        {"http://app." + d + "/x", false, "http://app." + d + "/x"},
        // look-alikes
        {"https://evil" + d + "/", false, "https://evil" + d + "/"},
        {"https://" + d + ".evil.example/", false, "https://" + d + ".evil.example/"},
        {"https://app." + d + ".evil.example:8443/p", false, "https://app." + d + ".evil.example:8443/p"},
        {"https://app." + d + "@evil.example/", false, "https://app." + d + "@evil.example/"},
        {"https://evil.example/x." + d, false, "https://evil.example/x." + d},
        {"https://evil.example/?h=." + d, false, "https://evil.example/?h=." + d},
        {"https://EVIL.example:443", false, "https://evil.example/"},
        // e-mail
        {"mailto:someone@example.com", false, "mailto:someone@example.com"},
        {"MAILTO:a@b.example", false, "mailto:a@b.example"},
        // schemes outside both lists: refused, opened nowhere
        {"ftp://app." + d + "/f", false, {}},
        {"file:///etc/passwd", false, {}},
        {"javascript:alert(1)", false, {}},
        {"ws://app." + d + "/", false, {}},
        {"mirovanta://open", false, {}},
        {"", false, {}},
        {"/relative/path", false, {}},
        // allowed whatever the host
        {"about:blank", true, {}},
        {"about:srcdoc", true, {}},
        {"data:text/html,<p>x</p>", true, {}},
        {"vo://localhost/khoi-dong.html", true, {}},
        {"VO://localhost/index.html", true, {}},
        // a blob by the origin that made it: the program's own pages, nothing else, opened nowhere
        {"blob:https://app." + d + "/1b4f", true, {}},
        {"BLOB:https://" + d + "/1b4f", true, {}},
        {"blob:vo://localhost/1b4f", true, {}},
        {"blob:https://evil.example/1b4f", false, {}},
        {"blob:https://evil" + d + "/1b4f", false, {}},
        {"blob:http://app." + d + "/1b4f", false, {}},
        {"blob:null/1b4f", false, {}},
        {"blob:blob:https://app." + d + "/1b4f", false, {}},
        {"blob:", false, {}},
        // the local page origin's host over http(s): a real loopback name here, never loaded
        {"http://localhost:5173/x", false, "http://localhost:5173/x"},
        {"https://localhost/", false, "https://localhost/"},
        {"http://LOCALHOST/", false, "http://localhost/"},
        {"http://localhost.evil.example/", false, "http://localhost.evil.example/"},
    };
    for (const auto& row : rows) {
        // Clearing before each row keeps one row's openings from counting against the next.
        opener->clear();
        // Quoting the streamed address makes a failing row identifiable even when the address is
        // empty.
        EXPECT_EQ(loc_dieu_huong(*app, row.address), row.loads) << '"' << row.address << '"';
        const auto opened = opener->opened();
        if (row.opened) {
            EXPECT_EQ(opened, std::vector<std::string>{*row.opened}) << '"' << row.address << '"';
        } else {
            // The ternary keeps the failure message from indexing an empty vector.
            EXPECT_TRUE(opened.empty()) << '"' << row.address << "\" opened " << (opened.empty() ? "" : opened[0]);
        }
    }
}

// The third argument false marks a navigation the user did not cause: such addresses are never
// handed to the opener, while addresses that loaded before still load. The opener is not cleared
// inside the loop, so each check covers every row so far.
TEST_F(NavigationRule, WhatTheHostCannotTieToTheUserGoesNowhere) {
    struct Row {
        std::string address;
        bool loads;
    };
    const Row rows[] = {
        {"mailto:someone@example.com", false},
        {"https://evil.example/", false},
        {"http://app." + d + "/x", false},
        {"mirovanta://open", false},
        // what loads still loads
        {"https://app." + d + "/", true},
        {"about:blank", true},
        {"vo://localhost/index.html", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(loc_dieu_huong(*app, row.address, false), row.loads) << row.address;
        EXPECT_TRUE(opener->opened().empty()) << row.address;
    }
}

// A failing opener is still called once, and the navigation is refused. With no opener registered,
// outside addresses are refused, while own-origin addresses load as before.
TEST_F(NavigationRule, RefusesWhenTheOpenerFailsOrIsMissing) {
    opener->set_fail(true);
    EXPECT_FALSE(loc_dieu_huong(*app, "https://example.com/"));
    EXPECT_EQ(opener->opened().size(), 1u);

    // The bare app shares the data folder but never gets manage<host::Opener>.
    auto bare = testhost::make_app(data.path());  // no opener facility registered
    EXPECT_FALSE(loc_dieu_huong(*bare, "https://example.com/"));
    EXPECT_TRUE(loc_dieu_huong(*bare, "https://app." + d + "/"));
}

// Window `main` carries the three policies, and the platform's opener facility
// is where refused addresses end up.
TEST(MainWindowPolicies, WiredThroughTheWindowSpecAndTheOpenerFacility) {
    // Builds the app through the platform rather than make_app, so the opener arrives through
    // HostSetup's facilities instead of manage. dac_ta_cua_so_chinh must then return a spec with
    // all three callbacks set.
    testhost::TempDir data;
    testhost::TestPlatform platform;
    platform.data_dir = data.path();
    host::HostSetup setup;
    setup.context = testhost::test_config();
    setup.facilities.push_back(platform.opener());
    auto runtime = platform.build(std::move(setup));
    ASSERT_TRUE(runtime);
    auto& app = (*runtime)->app();
    const auto spec = dac_ta_cua_so_chinh(app);
    ASSERT_TRUE(spec.on_navigation && spec.on_new_window && spec.on_download);

    const std::string d = app.context().maker_domain;
    EXPECT_TRUE(spec.on_navigation({"https://app." + d + "/"}));
    EXPECT_FALSE(spec.on_navigation({"http://app." + d + "/x"}));
    EXPECT_FALSE(spec.on_navigation({"mailto:a@b.example", false}));
    spec.on_new_window({"https://app." + d + "/y"});
    spec.on_new_window({"https://app." + d + "/not-by-the-user", false});
    // Exactly two openings are expected, in call order: the http navigation and the user's new
    // window. The own-origin load, the mailto navigation without the user, and the new window
    // without the user add nothing.
    EXPECT_EQ(platform.address_opener->opened(),
              (std::vector<std::string>{"http://app." + d + "/x", "https://app." + d + "/y"}));

    // Only destination is set, and on_download must swap its folder while keeping the file name.
    host::DownloadEvent e;
    e.destination = "/proposed/a.txt";
    ASSERT_TRUE(spec.on_download(e));
    EXPECT_EQ(e.destination.filename(), "a.txt");
    EXPECT_NE(e.destination.parent_path(), "/proposed");
}

using NewWindowRule = PolicyFixture;

TEST_F(NewWindowRule, EveryRequestGoesOutsideOrNowhere) {
    struct Row {
        std::string address;
        std::optional<std::string> opened;
    };
    const Row rows[] = {
        // even the maker's own application opens in the browser
        {"https://app." + d + "/bao-cao", "https://app." + d + "/bao-cao"},
        {"http://example.com", "http://example.com/"},
        {"mailto:x@y.example", "mailto:x@y.example"},
        {"about:blank", {}},
        {"javascript:void(0)", {}},
        {"vo://localhost/khoi-dong.html", {}},
        {"", {}},
    };
    for (const auto& row : rows) {
        opener->clear();
        xu_ly_cua_so_moi(*app, row.address);
        const auto opened = opener->opened();
        if (row.opened) {
            EXPECT_EQ(opened, std::vector<std::string>{*row.opened}) << '"' << row.address << '"';
        } else {
            EXPECT_TRUE(opened.empty()) << '"' << row.address << '"';
        }
        // Not asked for by the user: refused and opened nowhere.
        opener->clear();
        xu_ly_cua_so_moi(*app, row.address, false);
        EXPECT_TRUE(opener->opened().empty()) << '"' << row.address << '"';
    }
    EXPECT_TRUE(app->journal().empty()) << "a new-window request must not touch any window";
}

// ten_danh_so inserts " (n)" before the last dot. When that dot is the first character, as in
// ".env", the suffix goes at the end instead. A trailing dot stays after the number, so "notes."
// with 2 gives "notes (2).".
TEST(DownloadName, NumberedFormSplitsAtTheLastDot) {
    struct Row {
        std::string name;
        int n;
        std::string numbered;
    };
    const Row rows[] = {
        {"report.pdf", 2, "report (2).pdf"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {"README", 2, "README (2)"},
        {".env", 2, ".env (2)"},
        {".bashrc", 3, ".bashrc (3)"},
        {".config.json", 2, ".config (2).json"},
        {"notes.", 2, "notes (2)."},
        {"name.", 7, "name (7)."},
        {"mirovanta-tai-ve", 100, "mirovanta-tai-ve (100)"},
    };
    for (const auto& row : rows) EXPECT_EQ(ten_danh_so(row.name, row.n), row.numbered) << row.name;
}

// ten_tai_ve keeps the proposal's last component. It falls back to the default name when that
// component is empty, "." or "..", while "..." counts as an ordinary name. An invalid byte such as
// 0xFF comes back as the UTF-8 replacement character.
TEST(DownloadName, LastComponentOfTheProposalOrTheDefault) {
    struct Row {
        fs::path proposal;
        std::string name;
    };
    const Row rows[] = {
        {"/home/u/Downloads/report.pdf", "report.pdf"},
        {"report.pdf", "report.pdf"},
        {"/tmp/x/", "mirovanta-tai-ve"},
        {"", "mirovanta-tai-ve"},
        {"/tmp/.", "mirovanta-tai-ve"},
        {"/tmp/..", "mirovanta-tai-ve"},
        {"..", "mirovanta-tai-ve"},
        {"/tmp/...", "..."},
        {"/tmp/b\xff" "c.bin", "b\xEF\xBF\xBD" "c.bin"},
    };
    for (const auto& row : rows) EXPECT_EQ(ten_tai_ve(row.proposal), row.name) << row.proposal;
}

// Helpers that play the host's side. requested builds a start event whose proposed folder must be
// discarded; finish sends the end event, matched to its start by URL; da_tai keeps only the app's
// emitted events named "da-tai".
struct DownloadFixture : PolicyFixture {
    // The web view's proposal names its own folder, which the shell discards.
    host::DownloadEvent requested(const std::string& name, const std::string& url = "https://app.example/f") {
        host::DownloadEvent e;
        e.kind = host::DownloadEvent::Kind::requested;
        e.url = url;
        e.destination = fs::path("/proposed/by/webview") / name;
        return e;
    }
    // path stays nullopt when nothing was written, so the URL alone must identify which reserved
    // name to release.
    void finish(const std::string& url, std::optional<fs::path> path, bool ok) {
        host::DownloadEvent e;
        e.kind = host::DownloadEvent::Kind::finished;
        e.url = url;
        e.path = std::move(path);
        e.success = ok;
        xu_ly_tai_ve(*app, e);
    }
    std::vector<testhost::EmittedEvent> da_tai() const {
        std::vector<testhost::EmittedEvent> out;
        for (auto& e : app->emitted())
            if (e.name == "da-tai") out.push_back(e);
        return out;
    }
    // Writes exactly one byte, so a later size of 1 shows the file was not overwritten.
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
};

using Downloads = DownloadFixture;

// With no Downloads folder configured, files go to the data folder. The first name is free. A
// file, a folder and a dangling symlink then hold the names up to " (3)", so " (4)" is chosen: any
// directory entry, even a link to nothing, counts as taken.
TEST_F(Downloads, FreeNameThenNumberedFormsPastFilesFoldersAndLinks) {
    const fs::path dir = data.path();  // no Downloads folder is configured in tests
    auto e = requested("report.pdf");
    ASSERT_TRUE(xu_ly_tai_ve(*app, e));
    EXPECT_EQ(e.destination, dir / "report.pdf");
    finish(e.url, e.destination, true);

    touch(dir / "report.pdf");
    fs::create_directory(dir / "report (2).pdf");                       // a folder takes the name
    fs::create_symlink(dir / "missing-target", dir / "report (3).pdf");  // so does a dangling link
    e = requested("report.pdf");
    ASSERT_TRUE(xu_ly_tai_ve(*app, e));
    EXPECT_EQ(e.destination, dir / "report (4).pdf");

    e = requested("");  // no name proposed
    ASSERT_TRUE(xu_ly_tai_ve(*app, e));
    EXPECT_EQ(e.destination, dir / "mirovanta-tai-ve");
}

// Names held by downloads still running count as taken before any file exists, so three starts in
// a row get three names. Failing the first frees "photo.jpg" again. The second and third keep
// theirs, so the fifth start gets " (4)".
TEST_F(Downloads, SameNameStartedTogetherGetsDistinctFiles) {
    auto a = requested("photo.jpg", "https://a.example/1");
    auto b = requested("photo.jpg", "https://a.example/2");
    auto c = requested("photo.jpg", "https://a.example/3");
    ASSERT_TRUE(xu_ly_tai_ve(*app, a));
    ASSERT_TRUE(xu_ly_tai_ve(*app, b));
    ASSERT_TRUE(xu_ly_tai_ve(*app, c));
    EXPECT_EQ(a.destination.filename(), "photo.jpg");
    EXPECT_EQ(b.destination.filename(), "photo (2).jpg");
    EXPECT_EQ(c.destination.filename(), "photo (3).jpg");

    // A download that failed before writing anything gives its name back: the
    // web view reported no path, so it is known by its address.
    finish("https://a.example/1", std::nullopt, false);
    auto d2 = requested("photo.jpg", "https://a.example/4");
    ASSERT_TRUE(xu_ly_tai_ve(*app, d2));
    EXPECT_EQ(d2.destination.filename(), "photo.jpg");
    // The second is still running: its name stays taken.
    auto e = requested("photo.jpg", "https://a.example/5");
    ASSERT_TRUE(xu_ly_tai_ve(*app, e));
    EXPECT_EQ(e.destination.filename(), "photo (4).jpg");
}

// Candidates run from the plain name through " (100)", 100 names in all. When every one is taken,
// xu_ly_tai_ve returns false and emits nothing. The single "da-tai" comes from the end report,
// with a null path and ok false, and each existing file keeps its one byte. Freeing " (100)" makes
// it the choice, so the search does reach the last candidate.
TEST_F(Downloads, EveryNameTakenRefusesAndOneDaTaiFollows) {
    const fs::path dir = data.path();
    touch(dir / "a.txt");
    for (int n = 2; n <= 100; ++n) touch(dir / ten_danh_so("a.txt", n));
    auto e = requested("a.txt");
    EXPECT_FALSE(xu_ly_tai_ve(*app, e));
    EXPECT_TRUE(da_tai().empty()) << "the refusal itself reports nothing; the host reports the download's end";
    // The host cancels the download and reports its end once, without a path.
    finish(e.url, std::nullopt, false);
    const auto events = da_tai();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), R"({"duong":null,"ok":false})");
    for (int n = 2; n <= 100; ++n) EXPECT_EQ(fs::file_size(dir / ten_danh_so("a.txt", n)), 1u);

    // With " (100)" free it is the one chosen.
    fs::remove(dir / "a (100).txt");
    e = requested("a.txt");
    ASSERT_TRUE(xu_ly_tai_ve(*app, e));
    EXPECT_EQ(e.destination, dir / "a (100).txt");
}

// Each end event reports the path as text under "duong" and the outcome under "ok". A failed
// download is reported too, and a path with an invalid byte is sent with that byte replaced.
TEST_F(Downloads, EndReportsPathAsTextAndOutcome) {
    finish("https://a.example/1", data.path() / "r.pdf", true);
    finish("https://a.example/2", fs::path("/x/b\xff.bin"), false);
    const auto events = da_tai();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload.dump(), "{\"duong\":\"" + (data.path() / "r.pdf").string() + "\",\"ok\":true}");
    EXPECT_EQ(events[1].payload.dump(), "{\"duong\":\"/x/b\xEF\xBF\xBD.bin\",\"ok\":false}");
}

// Writes user-dirs.dirs under XDG_CONFIG_HOME naming a folder that does not yet exist;
// xu_ly_tai_ve must read it, create the folder and save there. The file is removed before any
// assertion, so a failure cannot leave it behind for other tests.
TEST_F(Downloads, UserDownloadsFolderWhenTheSystemNamesOne) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    const fs::path dirs = fs::path(config) / "user-dirs.dirs";
    const fs::path downloads = data.path() / "Tải về";
    std::ofstream(dirs) << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    auto e = requested("x.zip");
    const bool ok = xu_ly_tai_ve(*app, e);
    fs::remove(dirs);
    ASSERT_TRUE(ok);
    EXPECT_EQ(e.destination, downloads / "x.zip");
    EXPECT_TRUE(fs::is_directory(downloads)) << "a named but missing Downloads folder is created";
}

}  // namespace
