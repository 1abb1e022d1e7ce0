// The Windows OS layer under wine: processes, files, known folders, keep-awake
// and the loopback client.
#include "follow_links.hpp"
#include "known_folders.hpp"
#include "platform/os.hpp"
#include "platform/os_net.hpp"
#include "platform/os_power.hpp"
#include "platform/os_process.hpp"
#include "test_host/test_host.hpp"
#include "reparse_points.hpp"
#include "win_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testhost::TempDir;

fs::path probe() { return os::executable_folder().value() / L"child_probe.exe"; }

os::SpawnSpec probe_spec(std::vector<std::string> args, std::optional<fs::path> output) {
    os::SpawnSpec spec;
    spec.program = probe();
    spec.args = std::move(args);
    spec.output_file = std::move(output);
    return spec;
}

// Runs the probe to its end; its exit code.
int run(const os::SpawnSpec& spec) {
    auto child = os::spawn(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (!child) return -1;
    auto status = (*child)->wait();
    return status ? *status : -1;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ------------------------------------------------------------------ processes

TEST(WindowsProcess, EnvironmentKeepsTheParentsThenTheGivenInOrder) {
    TempDir dir;
    const fs::path out = dir / "env.log";
    ::SetEnvironmentVariableW(L"QL_NUT", L"old value");  // replaced, whatever its case
    ::SetEnvironmentVariableW(L"VO_PARENT_ONLY", L"kept");
    auto spec = probe_spec({"env"}, out);
    // The engine's seven, in the order the launch gives them; an upper-case name
    // replaces a parent's entry of the same name in any case.
    spec.extra_env = {{"QL_TRUNG_TAM_URL", "https://a.vn"}, {"ql_nut", "n\xE1\xBB\x9B"},   {"QL_TOKEN", "t k"},
                      {"QL_HOME", "C:\\d\xE1\xBB\xAF"},    {"QL_THEO_CHA", "1"},           {"QL_APP_BAN", "0.1.43"},
                      {"QL_KHOA_VO", std::string(64, 'a')}};
    ASSERT_EQ(run(spec), 0);
    ::SetEnvironmentVariableW(L"QL_NUT", nullptr);
    ::SetEnvironmentVariableW(L"VO_PARENT_ONLY", nullptr);
    const auto entries = lines(testhost::doc_tep(out));
    // The engine's variables in the child's block, in the order they stand
    // there (wine's loader adds its own variables behind them; Windows adds none).
    std::vector<std::string> engine;
    std::size_t parent_at = entries.size(), first_engine_at = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e == "VO_PARENT_ONLY=kept") parent_at = i;
        if (e.rfind("QL_", 0) == 0 || e.rfind("ql_", 0) == 0) {
            if (engine.empty()) first_engine_at = i;
            engine.push_back(e);
        }
    }
    EXPECT_EQ(engine, (std::vector<std::string>{"QL_TRUNG_TAM_URL=https://a.vn", "ql_nut=n\xE1\xBB\x9B", "QL_TOKEN=t k",
                                                "QL_HOME=C:\\d\xE1\xBB\xAF", "QL_THEO_CHA=1", "QL_APP_BAN=0.1.43",
                                                "QL_KHOA_VO=" + std::string(64, 'a')}));
    // The parent's own variables come first.
    EXPECT_LT(parent_at, first_engine_at);
    for (const auto& e : entries) EXPECT_NE(e, "QL_NUT=old value");
}

TEST(WindowsProcess, NulAnywhereIsRefusedBeforeAnythingRuns) {
    TempDir dir;
    const fs::path out = dir / "never.log";
    struct Case {
        const char* name;
        os::SpawnSpec spec;
    };
    auto with_env = [&](std::string name, std::string value) {
        auto spec = probe_spec({"out", "x"}, out);
        spec.extra_env = {{"QL_NUT", "n"}, {std::move(name), std::move(value)}};
        return spec;
    };
    const Case cases[] = {
        {"value", with_env("QL_TOKEN", std::string("a\0b", 3))},
        {"name", with_env(std::string("QL\0X", 4), "v")},
        {"name with =", with_env("A=B", "v")},
        {"empty name", with_env("", "v")},
        {"argument", probe_spec({"out", std::string("a\0b", 3)}, out)},
    };
    for (const auto& c : cases) {
        auto child = os::spawn(c.spec);
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.error().kind(), os::ErrorKind::invalid_argument) << c.name;
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST(WindowsProcess, OutputAndErrorAreAppended) {
    TempDir dir;
    const fs::path out = dir / "may-chay-vo.log";
    testhost::ghi_tep(out, "before\n");
    EXPECT_EQ(run(probe_spec({"out", "first"}, out)), 0);
    EXPECT_EQ(run(probe_spec({"out", "second"}, out)), 0);
    EXPECT_EQ(testhost::doc_tep(out), "before\nfirst\nerr:first\nsecond\nerr:second\n");
    // A file that cannot be opened sends the output to the null device; the child runs.
    EXPECT_EQ(run(probe_spec({"exit", "4"}, dir / "missing" / "out.log")), 4);
}

TEST(WindowsProcess, NoConsoleWindow) {
    TempDir dir;
    const fs::path out = dir / "console.log";
    EXPECT_EQ(run(probe_spec({"console"}, out)), 0);
    EXPECT_EQ(testhost::doc_tep(out), "no-console-window\n");
}

TEST(WindowsProcess, OnlyTheStandardHandlesAreInherited) {
    TempDir dir;
    const fs::path secret = dir / "secret.txt";
    testhost::ghi_tep(secret, "x");
    // A handle some library opened inheritable: a child without an explicit list would get it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE leaked = ::CreateFileW(secret.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(leaked, INVALID_HANDLE_VALUE);
    const fs::path out = dir / "handle.log";
    EXPECT_EQ(run(probe_spec({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(leaked))}, out)), 0);
    ::CloseHandle(leaked);
    const std::string seen = testhost::doc_tep(out);
    EXPECT_EQ(seen.find("secret.txt"), std::string::npos) << seen;
}

TEST(WindowsProcess, ArgumentsArriveAsGiven) {
    TempDir dir;
    const fs::path out = dir / "args.log";
    const std::vector<std::string> args = {"plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\\"q",
                                           "ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"};
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_EQ(run(probe_spec(all, out)), 0);
    std::vector<std::string> expected;
    for (const auto& a : args) expected.push_back("[" + a + "]");
    EXPECT_EQ(lines(testhost::doc_tep(out)), expected);
}

TEST(WindowsProcess, StatusTerminateAndWait) {
    auto child = os::spawn(probe_spec({"sleep"}, std::nullopt));
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_GT((*child)->pid(), 0);
    EXPECT_EQ((*child)->try_wait(), std::nullopt);
    ASSERT_TRUE((*child)->terminate());
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ((*child)->try_wait(), *status);
    EXPECT_TRUE((*child)->terminate());  // ended already: nothing to do

    auto missing = os::spawn(probe_spec({}, std::nullopt));
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)->wait().value_or(-1), 100);
    os::SpawnSpec absent;
    absent.program = fs::path(L"C:\\no\\such\\program.exe");
    auto none = os::spawn(absent);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().not_found()) << none.error().text();
}

// ------------------------------------------------------------------ files

TEST(WindowsFiles, Utf16PathsRoundTrip) {
    TempDir dir;
    const fs::path folder = dir.path() / fs::path(L"th\u01B0 m\u1EE5c");
    ASSERT_TRUE(os::create_directories(folder / L"s\u00E2u"));
    const fs::path file = folder / fs::path(L"c\u1EA5u-h\u00ECnh.json");
    ASSERT_TRUE(os::write_file_atomic(file, "{\"a\":1}"));
    EXPECT_EQ(os::read_file(file).value_or(""), "{\"a\":1}");
    EXPECT_EQ(os::file_size(file).value_or(0), 7u);
    EXPECT_EQ(os::path_text(file).substr(os::path_text(dir.path()).size()),
              "\\th\xC6\xB0 m\xE1\xBB\xA5" "c\\c\xE1\xBA\xA5u-h\xC3\xACnh.json");
    EXPECT_EQ(os::win::path_from_utf8(os::path_text(file)), file);
    EXPECT_TRUE(os::directory_has_entries(folder).value_or(false));
    EXPECT_FALSE(os::directory_has_entries(folder / L"s\u00E2u").value_or(true));
    EXPECT_FALSE(os::directory_has_entries(folder / L"none"));
}

TEST(WindowsFiles, ReplaceByRenameLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / "cau-hinh.json";
    ASSERT_TRUE(os::write_file_atomic(file, "old"));
    EXPECT_TRUE(os::write_file_atomic(file, "new content"));
    EXPECT_EQ(os::read_file(file).value_or(""), "new content");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++count;
    EXPECT_EQ(count, 1u);
    // A folder in the way: the old content stays and the error is reported.
    ASSERT_TRUE(os::create_directories(dir / "folder"));
    EXPECT_FALSE(os::write_file_atomic(dir / "folder", "x"));
    EXPECT_TRUE(os::is_directory(dir / "folder"));
}

// What stands at the writer's first temporary names (another process's file,
// a folder) is never opened nor replaced: the writer takes the next name, and
// only its own leftovers go at the next start.
TEST(WindowsFiles, TheWriterPassesOverNamesThatAreTaken) {
    TempDir dir;
    const fs::path file = dir / "cau-hinh.json";
    ASSERT_TRUE(os::write_file_atomic(os::atomic_write_temp(file, 1), "someone else's"));
    ASSERT_TRUE(os::create_directories(os::atomic_write_temp(file, 2)));
    std::uint64_t n = 0;
    os::set_atomic_write_numbers([&n] { return ++n; });
    const auto written = os::write_file_atomic(file, "{}");
    os::set_atomic_write_numbers(nullptr);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(os::read_file(file).value_or(""), "{}");
    EXPECT_EQ(os::read_file(os::atomic_write_temp(file, 1)).value_or(""), "someone else's");
    EXPECT_TRUE(os::is_directory(os::atomic_write_temp(file, 2)));

    ASSERT_TRUE(os::write_file_atomic(dir / "cau-hinh.json.tmp-4242-0", "older writer"));
    EXPECT_EQ(os::remove_atomic_write_leftovers(file), 1u);
    EXPECT_FALSE(os::exists(os::atomic_write_temp(file, 1)));
    EXPECT_TRUE(os::is_directory(os::atomic_write_temp(file, 2)));
    EXPECT_TRUE(os::exists(dir / "cau-hinh.json.tmp-4242-0"));
    EXPECT_TRUE(os::exists(file));
}

TEST(WindowsFiles, ErrorsHaveTheirKinds) {
    TempDir dir;
    auto missing = os::read_file(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_THAT(missing.error().text(), HasSubstr("(os error 2)"));
    auto folder = os::read_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), os::ErrorKind::is_a_directory);
    EXPECT_TRUE(os::rename(dir / "none", dir / "other").error().not_found());
    ASSERT_TRUE(os::append_file(dir / "log", "a\n"));
    ASSERT_TRUE(os::append_file(dir / "log", "b\n"));
    EXPECT_EQ(os::read_file(dir / "log").value_or(""), "a\nb\n");
    EXPECT_FALSE(os::remove_empty_directory(dir.path()));  // not empty
    EXPECT_TRUE(os::remove_file(dir / "log"));
    EXPECT_FALSE(os::exists(dir / "log"));
}

TEST(WindowsFiles, TailOfAFile) {
    TempDir dir;
    const fs::path file = dir / "vo.log";
    ASSERT_TRUE(os::write_file_atomic(file, "0123456789"));
    std::string tail;
    ASSERT_TRUE(os::read_file_tail(file, 4, tail));
    EXPECT_EQ(tail, "6789");
    ASSERT_TRUE(os::read_file_tail(file, 100, tail));
    EXPECT_EQ(tail, "0123456789");
    EXPECT_EQ(os::read_file_tail(dir.path(), 4, tail).error().kind(), os::ErrorKind::is_a_directory);
    EXPECT_TRUE(tail.empty());
    EXPECT_TRUE(os::read_file_tail(dir / "none", 4, tail).error().not_found());
}

TEST(WindowsFiles, ReaderAtOffsetsKeepsTheFileItOpened) {
    TempDir dir;
    const fs::path file = dir / "vo.log";
    ASSERT_TRUE(os::write_file_atomic(file, "0123456789"));
    auto reader = os::open_file_reader(file);
    ASSERT_TRUE(reader) << reader.error().text();
    // Rotated while it is open: the name now names another file.
    ASSERT_TRUE(os::rename(file, dir / "vo.log.1"));
    ASSERT_TRUE(os::write_file_atomic(file, "other"));
    EXPECT_EQ((*reader)->size(), 10u);
    std::string bytes;
    ASSERT_TRUE((*reader)->read_at(3, 4, bytes));
    EXPECT_EQ(bytes, "3456");
    ASSERT_TRUE((*reader)->read_at(8, 5, bytes));
    EXPECT_EQ(bytes, "89");
    ASSERT_TRUE((*reader)->read_at(10, 1, bytes));
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(os::open_file_reader(dir.path()).error().kind(), os::ErrorKind::is_a_directory);
    EXPECT_TRUE(os::open_file_reader(dir / "none").error().not_found());
}

// Off under wine: every append reports success, yet now and then one line of
// 200 is missing and none is mixed. Wine gives an append-only handle no atomic
// end-of-file write: it finds the end and writes there, so two handles that
// append at once can both write at the same offset and one line covers the
// other (the lines have one length). Windows itself moves to the end and
// writes as one step. The shell's own log lines are written under its log lock,
// so they never race this way in one process. Run with
// --gtest_also_run_disabled_tests on Windows.
TEST(WindowsFiles, DISABLED_AppendsFromManyThreadsNeverMix) {
    TempDir dir;
    const fs::path file = dir / "vo.log";
    // The file exists first: wine may refuse one of several opens that create
    // the same file at the same moment (the log's first line is written alone).
    ASSERT_TRUE(os::append_file(file, ""));
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < 50; ++i) {
                auto done = os::append_file(file, line);
                if (!done) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(done.error().text());
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " appends failed, the first: " << failures.front();
    const auto all = lines(testhost::doc_tep(file));
    ASSERT_EQ(all.size(), 200u);
    for (const auto& l : all) EXPECT_EQ(l, std::string(200, l.front()));
}

// ------------------------------------------------------------------ links

// Reparse data as the system gives it: the header, the two names' offsets and
// lengths (and a symbolic link's flags), then the names.
std::string reparse_data(DWORD tag, const std::wstring& substitute, const std::wstring& print, ULONG flags = 0) {
    const bool symlink = tag == IO_REPARSE_TAG_SYMLINK;
    std::string names;
    names.append(reinterpret_cast<const char*>(substitute.data()), substitute.size() * 2);
    names.append(reinterpret_cast<const char*>(print.data()), print.size() * 2);
    std::string body;
    auto put16 = [&](std::size_t v) {
        const auto x = static_cast<std::uint16_t>(v);
        body.append(reinterpret_cast<const char*>(&x), 2);
    };
    put16(0);
    put16(substitute.size() * 2);
    put16(substitute.size() * 2);
    put16(print.size() * 2);
    if (symlink) body.append(reinterpret_cast<const char*>(&flags), 4);
    body += names;
    std::string data(reinterpret_cast<const char*>(&tag), 4);
    const auto length = static_cast<std::uint16_t>(body.size());
    data.append(reinterpret_cast<const char*>(&length), 2);
    data.append(2, '\0');
    return data + body;
}

TEST(WindowsLinks, TheTargetAReparsePointNames) {
    constexpr ULONG relative = 1;
    struct Case {
        const char* name;
        std::string data;
        std::optional<std::wstring> target;
    };
    const std::string link = reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\Users\\u\\cau-hinh.json", L"C:\\Users\\u\\cau-hinh.json");
    std::string long_length = link;
    long_length[4] = static_cast<char>(long_length[4] + 2);  // says more than there is
    std::string long_name = link;
    long_name[10] = static_cast<char>(120);  // the substitute name runs past the end of both names
    std::string odd = link;
    odd[10] = static_cast<char>(odd[10] - 1);
    // A header whose length is `size`, that many bytes of names' fields after it.
    auto short_body = [](DWORD tag, std::uint16_t size) {
        std::string data(reinterpret_cast<const char*>(&tag), 4);
        data.append(reinterpret_cast<const char*>(&size), 2);
        data.append(2, '\0');
        std::string fields(size, '\0');
        fields[2] = 2;  // a substitute name of one character
        return data + fields;
    };
    const Case cases[] = {
        {"absolute_link", link, L"C:\\Users\\u\\cau-hinh.json"},
        {"relative_link", reparse_data(IO_REPARSE_TAG_SYMLINK, L"..\\noi-khac\\that.json", L"..\\noi-khac\\that.json", relative),
         L"..\\noi-khac\\that.json"},
        {"root_relative_link", reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\data\\x.json", L"", relative), L"\\data\\x.json"},
        {"junction", reparse_data(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\D:\\du-lieu", L"D:\\du-lieu"), L"D:\\du-lieu"},
        {"network_share", reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\UNC\\may\\chia\\a.json", L"\\\\may\\chia\\a.json"),
         L"\\\\may\\chia\\a.json"},
        {"volume", reparse_data(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\Volume{0c8e0a5e-1b2c-4d3e-8f90-a1b2c3d4e5f6}\\x", L""),
         L"\\\\?\\Volume{0c8e0a5e-1b2c-4d3e-8f90-a1b2c3d4e5f6}\\x"},
        {"vietnamese", reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\T\u1ec7p\\c\u1ea5u.json", L""), L"C:\\T\u1ec7p\\c\u1ea5u.json"},
        // The print name is for display: the substitute name is followed.
        {"print_name_ignored", reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\real", L"C:\\shown"), L"C:\\real"},
        {"other_reparse_point", reparse_data(0x8000001B, L"\\??\\C:\\x", L""), std::nullopt},
        {"native_name_win32_cannot_open", reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\Device\\HarddiskVolume2\\x", L""),
         std::nullopt},
        {"prefix_alone", reparse_data(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\", L""), std::nullopt},
        {"empty_name", reparse_data(IO_REPARSE_TAG_SYMLINK, L"", L"C:\\x", relative), std::nullopt},
        {"nul_in_the_name", reparse_data(IO_REPARSE_TAG_SYMLINK, std::wstring(L"\\??\\C:\\a\0b", 10), L""), std::nullopt},
        {"length_past_the_end", long_length, std::nullopt},
        {"name_past_the_end", long_name, std::nullopt},
        {"odd_byte_count", odd, std::nullopt},
        // Lengths that agree with the data but leave out a field.
        {"link_without_its_flags", short_body(IO_REPARSE_TAG_SYMLINK, 8), std::nullopt},
        {"junction_without_its_print_name", short_body(IO_REPARSE_TAG_MOUNT_POINT, 4), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(os::win::link_target(c.data), c.target) << c.name;
    // Every cut of a good one fails cleanly.
    for (std::size_t n = 0; n < link.size(); ++n) EXPECT_EQ(os::win::link_target(link.substr(0, n)), std::nullopt) << n;
}

// The walk over links, with links a test makes up: relative targets against
// their link's folder, the first name that is no link, forty links at most.
TEST(WindowsLinks, TheWalkFollowsUpToFortyLinks) {
    std::map<fs::path, fs::path> links;
    const os::LinkReader reader = [&](const fs::path& p) -> os::Result<std::optional<fs::path>> {
        if (p == L"C:\\hong") return std::unexpected(os::error_from(ERROR_ACCESS_DENIED));
        const auto found = links.find(p);
        if (found == links.end()) return std::nullopt;
        return found->second;
    };
    const os::Error too_many = os::error_from(ERROR_CANT_RESOLVE_FILENAME);
    links[L"C:\\a\\cau-hinh.json"] = L"..\\b\\lien-ket";
    links[L"C:\\a\\..\\b\\lien-ket"] = L"D:\\that.json";
    EXPECT_EQ(os::follow_links(L"C:\\a\\cau-hinh.json", reader, too_many).value(), fs::path(L"D:\\that.json"));
    EXPECT_EQ(os::follow_links(L"C:\\none", reader, too_many).value(), fs::path(L"C:\\none"));
    links[L"C:\\a\\to-root"] = L"\\goc.json";
    EXPECT_EQ(os::follow_links(L"C:\\a\\to-root", reader, too_many).value(), fs::path(L"C:\\goc.json"));
    links[L"C:\\a\\to-broken"] = L"C:\\hong";
    EXPECT_EQ(os::follow_links(L"C:\\a\\to-broken", reader, too_many).error().code, ERROR_ACCESS_DENIED);

    // A chain of 40 links ends at its file; one of 41 is too long, and so is a loop.
    links.clear();
    for (int i = 0; i < 41; ++i) links[L"C:\\c\\" + std::to_wstring(i)] = std::to_wstring(i + 1);
    EXPECT_EQ(os::follow_links(L"C:\\c\\1", reader, too_many).value(), fs::path(L"C:\\c\\41"));
    const auto long_chain = os::follow_links(L"C:\\c\\0", reader, too_many);
    ASSERT_FALSE(long_chain);
    EXPECT_EQ(long_chain.error().code, ERROR_CANT_RESOLVE_FILENAME);
    links[L"C:\\loop"] = L"C:\\loop";
    EXPECT_FALSE(os::follow_links(L"C:\\loop", reader, too_many));
}

// On the disk, a name that is no link is itself, also when nothing is there yet.
TEST(WindowsLinks, ANameThatIsNoLinkIsItself) {
    TempDir dir;
    const fs::path file = dir / "that.json";
    ASSERT_TRUE(os::write_file_atomic(file, "{}"));
    EXPECT_EQ(os::resolve_links(file).value(), file);
    EXPECT_EQ(os::resolve_links(dir / "not-yet.json").value(), dir / "not-yet.json");
    EXPECT_EQ(os::resolve_links(dir.path()).value(), dir.path());
}

// A real link is followed where the system makes one: wine 8 answers
// CreateSymbolicLinkW with success and makes nothing (and cannot set a
// junction), so this runs on Windows only.
TEST(WindowsLinks, ARealLinkWhereTheSystemMakesOne) {
    TempDir dir;
    ASSERT_TRUE(os::write_file_atomic(dir / "that.json", "{}"));
    const fs::path link = dir / "cau-hinh.json";
    const bool made = ::CreateSymbolicLinkW(link.c_str(), L"that.json", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "no symbolic link can be made here";
    EXPECT_EQ(os::resolve_links(link).value(), dir / "that.json");
    ASSERT_TRUE(os::write_file_atomic(*os::resolve_links(link), "{\"new\":1}"));
    EXPECT_EQ(os::read_file(link).value_or(""), "{\"new\":1}");
    EXPECT_TRUE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

// ------------------------------------------------------------------ error texts

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The system's message for `code` in `language`, as the system words it.
std::wstring system_message(DWORD code, LANGID language) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring out = n > 0 && buffer ? std::wstring(buffer, n) : L"";
    if (buffer) ::LocalFree(buffer);
    return out;
}

// The text is the system's message in the user's language with its line end
// cut, its final full stop kept, then " (os error N)". VO_TEST_USER_LANGUAGE
// "de" marks the run started for a German user (tests/windows/CMakeLists.txt).
TEST(WindowsErrorText, TheSystemsMessageInTheUsersLanguage) {
    const LANGID user = ::GetUserDefaultUILanguage();
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_CANT_RESOLVE_FILENAME}) {
        std::wstring said = system_message(code, user);
        ASSERT_TRUE(said.ends_with(L".\r\n")) << code;
        said.resize(said.size() - 2);
        EXPECT_EQ(os::error_from(static_cast<int>(code)).text(),
                  os::win::narrow(said) + " (os error " + std::to_string(code) + ")");
    }
    const char* language = std::getenv("VO_TEST_USER_LANGUAGE");
    const std::string text = os::error_from(ERROR_FILE_NOT_FOUND).text();
    if (language && std::string_view(language) == "de") {
        ASSERT_EQ(PRIMARYLANGID(user), LANG_GERMAN);
        // Not the English message.
        std::wstring english = system_message(ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
        ASSERT_TRUE(english.ends_with(L"\r\n"));
        english.resize(english.size() - 2);
        EXPECT_NE(os::error_from(ERROR_FILE_NOT_FOUND).message, os::win::narrow(english));
        if (under_wine()) {
            EXPECT_EQ(text, "Datei nicht gefunden. (os error 2)");
        }
    } else if (under_wine() && PRIMARYLANGID(user) == LANG_ENGLISH) {
        EXPECT_EQ(text, "File not found. (os error 2)");
    }
    // A number the system has no message for still names itself.
    EXPECT_EQ(os::error_from(0x2FFFFFFF).text(), "Windows error 805306367 (os error 805306367)");
}

// ------------------------------------------------------------------ environment and folders

TEST(WindowsFolders, KnownFoldersOfTheUser) {
    for (auto [which, last] : {std::pair{os::win::KnownFolder::roaming_app_data, L"Roaming"},
                               std::pair{os::win::KnownFolder::local_app_data, L"Local"},
                               std::pair{os::win::KnownFolder::downloads, L"Downloads"}}) {
        auto folder = os::win::known_folder(which);
        ASSERT_TRUE(folder) << folder.error().text();
        EXPECT_TRUE(folder->is_absolute());
        EXPECT_EQ(folder->filename().wstring(), last);
    }
    EXPECT_EQ(os::downloads_folder(os::process_environment()),
              os::win::known_folder(os::win::KnownFolder::downloads).value());
}

TEST(WindowsFolders, DataFoldersComeFromTheEnvironment) {
    os::MapEnvironment env({{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}, {"LOCALAPPDATA", "relative\\path"}});
    EXPECT_EQ(os::roaming_data_folder(env), fs::path(L"C:\\Users\\u\\AppData\\Roaming"));
    EXPECT_EQ(os::local_data_folder(env), std::nullopt);
    EXPECT_EQ(os::roaming_data_folder(os::MapEnvironment()), std::nullopt);
    // A lone surrogate in the system's text reads as text that is not UTF-8.
    ::SetEnvironmentVariableW(L"VO_BAD", L"C:\\a\xD800");
    const auto bad = os::process_environment().get("VO_BAD");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(os::is_valid_utf8(*bad));
    ::SetEnvironmentVariableW(L"VO_BAD", L"");
    EXPECT_EQ(os::process_environment().get("VO_BAD"), "");
    ::SetEnvironmentVariableW(L"VO_BAD", nullptr);
    EXPECT_EQ(os::process_environment().get("VO_BAD"), std::nullopt);
    ::SetEnvironmentVariableW(L"VO_LONG", std::wstring(1000, L'\u1EA1').c_str());
    EXPECT_EQ(os::process_environment().get("VO_LONG").value_or("").size(), 3000u);
    ::SetEnvironmentVariableW(L"VO_LONG", nullptr);
    EXPECT_EQ(os::executable_folder().value(), probe().parent_path());
}

TEST(WindowsThreads, ContextThreadGetsItsStack) {
    bool ran = false;
    ASSERT_TRUE(os::run_on_thread_with_stack(8u << 20, [&] {
        // Deep enough to need more than the default 1 MiB stack.
        volatile char big[4 << 20];
        big[0] = 1;
        big[sizeof big - 1] = 1;
        ran = big[0] == 1;
    }));
    EXPECT_TRUE(ran);
    unsigned char a[32]{}, b[32]{};
    os::random_bytes(a, sizeof a);
    os::random_bytes(b, sizeof b);
    EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
}

// ------------------------------------------------------------------ keep-awake

TEST(WindowsKeepAwake, SwitchesTheThreadsExecutionState) {
    // Run on a thread of its own, as the watchdog does: the state belongs to it.
    std::thread([] {
        ASSERT_TRUE(os::keep_system_awake(true));
        // The previous state, as the system reports it on the next call.
        const EXECUTION_STATE held = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        EXPECT_EQ(held & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        EXPECT_EQ(held & ES_DISPLAY_REQUIRED, 0u);
        ASSERT_TRUE(os::keep_system_awake(false));
        const EXECUTION_STATE released = ::SetThreadExecutionState(ES_CONTINUOUS);
        EXPECT_EQ(released & ES_SYSTEM_REQUIRED, 0u);
        EXPECT_TRUE(os::keep_system_awake(false));  // released twice: nothing
    }).join();
}

// ------------------------------------------------------------------ loopback

// A one-connection stand-in engine on 127.0.0.1: records the request, answers.
class StandIn {
public:
    explicit StandIn(std::string reply, bool close_after = true) : reply_(std::move(reply)), close_(close_after) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        int length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandIn() {
        ::closesocket(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    void serve() {
        SOCKET c = ::accept(listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        char buffer[4096];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const int n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request_.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(c, reply_.data(), static_cast<int>(reply_.size()), 0);
        if (!close_) ::Sleep(3000);
        ::closesocket(c);
    }

    std::string reply_;
    bool close_;
    SOCKET listener_;
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

TEST(WindowsLoopback, ExactBytesBothWays) {
    const std::string reply = "HTTP/1.0 200 OK\r\n\r\n{\"mo\":2}";
    StandIn engine(reply);
    auto stream = os::connect_loopback(engine.port(), std::chrono::milliseconds(3000));
    ASSERT_TRUE(stream) << stream.error().text();
    const std::string request = "GET /vo/song HTTP/1.0\r\nHost: 127.0.0.1\r\nx-ql-vo: k\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(stream->send_all(request));
    auto got = stream->read_to_end(1 << 20);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, reply);
    EXPECT_EQ(engine.request(), request);
}

TEST(WindowsLoopback, CapTimeOutAndRefusal) {
    {
        StandIn engine(std::string(5000, 'x'));
        auto stream = os::connect_loopback(engine.port(), std::chrono::milliseconds(3000));
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->send_all("GET / HTTP/1.0\r\n\r\n"));
        auto got = stream->read_to_end(1000);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), os::ErrorKind::too_large);
    }
    {
        // Part of a reply, then silence: the receive's time-out is no answer.
        StandIn engine("HTTP/1.0 200", false);
        auto stream = os::connect_loopback(engine.port(), std::chrono::milliseconds(300));
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->send_all("GET / HTTP/1.0\r\n\r\n"));
        const auto start = std::chrono::steady_clock::now();
        auto got = stream->read_to_end(1000);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), os::ErrorKind::timed_out);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    }
    // Nobody listens on a port that was bound and never listened on.
    SOCKET unused = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(unused, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(unused, reinterpret_cast<sockaddr*>(&address), &length);
    auto refused = os::connect_loopback(ntohs(address.sin_port), std::chrono::milliseconds(1000));
    ::closesocket(unused);
    EXPECT_FALSE(refused);
}

}  // namespace
