// The Windows single-instance guard under wine: a real second process hands
// its command line and working folder over the pipe, the mutex tells the
// second launch, release frees both, and clients that send too much, too
// little or nothing are refused without holding the running instance.
#include "single_instance_windows.hpp"
#include "platform/os.hpp"
#include "platform/os_process.hpp"
#include "test_host/test_host.hpp"
#include "win_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace host::windows_host;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Launch = std::pair<std::vector<std::string>, std::string>;

// Identifiers of this test program's own, apart from any other run.
std::string unique_id(const std::string& test) {
    unsigned char bytes[4];
    os::random_bytes(bytes, sizeof bytes);
    std::string id = "vn.mirovanta.test-" + test + "-";
    for (unsigned char b : bytes) id += "0123456789abcdef"[b & 15];
    return id;
}

InstanceNames names_for(const std::string& test) { return instance_names(unique_id(test)).value(); }

// What the running instance heard, from whichever thread.
struct Heard {
    std::mutex mutex;
    std::vector<Launch> launches;
    InstanceGuard::LaunchHandler handler() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(mutex);
            launches.emplace_back(std::move(args), std::move(cwd));
        };
    }
    std::vector<Launch> all() {
        std::lock_guard lock(mutex);
        return launches;
    }
};

std::shared_ptr<InstanceGuard> running(const InstanceNames& names, Heard& heard, InstanceGuard::Options options = {}) {
    auto guard = InstanceGuard::acquire(names, options);
    EXPECT_TRUE(guard.has_value()) << (guard ? "" : guard.error());
    if (!guard || !*guard) return nullptr;
    EXPECT_TRUE((*guard)->listen(heard.handler()).has_value());
    return *guard;
}

HANDLE open_client(const InstanceNames& names) {
    return ::CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool still_connected(HANDLE client) {
    DWORD available = 0;
    return ::PeekNamedPipe(client, nullptr, 0, nullptr, &available, nullptr) != 0;
}

std::string length_prefix(std::uint32_t n) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xFF);
    return out;
}

// A client of this user that writes `bytes` and closes its writing side by
// waiting for the answer; the answer, "" when the instance hung up on it.
std::string send_raw(const InstanceNames& names, const std::string& bytes) {
    const HANDLE pipe = open_client(names);
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (pipe == INVALID_HANDLE_VALUE) return "";
    DWORD n = 0;
    (void)::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    char answer[16];
    std::string out;
    if (::ReadFile(pipe, answer, sizeof answer, &n, nullptr)) out.assign(answer, n);
    ::CloseHandle(pipe);
    return out;
}

TEST(SingleInstanceWindows, NamesCarryTheIdentifierTheUserAndTheSession) {
    const auto names = instance_names("vn.mirovanta.desktop").value();
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    const std::string mutex = os::win::narrow(names.mutex);
    EXPECT_THAT(mutex, StartsWith("Local\\vn.mirovanta.desktop.S-1-"));
    EXPECT_THAT(mutex, ::testing::EndsWith("." + std::to_string(session)));
    EXPECT_EQ(names.pipe, L"\\\\.\\pipe\\" + names.mutex.substr(6));
    // No '\' of the identifier's own reaches an object name.
    EXPECT_THAT(os::win::narrow(instance_names("a\\b").value().mutex), StartsWith("Local\\a_b.S-1-"));
    EXPECT_FALSE(instance_names("").has_value());
}

// The facility of a second process (instance_probe) finds the guard taken,
// hands its own command line and working folder over and ends with code 0;
// the running instance's handler gets them on its main thread, byte for byte.
TEST(SingleInstanceWindows, SecondProcessHandsOverItsArgumentsAndFolder) {
    testhost::TempDir dir;
    const std::string id = unique_id("process");
    auto config = std::make_shared<host::AppConfig>();
    config->identifier = id;
    auto app = std::make_shared<testhost::TestApp>(config);
    app->set_main_thread_here();
    std::vector<Launch> got;
    auto facility = make_single_instance_facility([&](host::App& on, std::vector<std::string> args, std::string cwd) {
        EXPECT_TRUE(on.on_main_thread());
        got.emplace_back(std::move(args), std::move(cwd));
    });
    ASSERT_TRUE(facility->init(*app).has_value());
    ASSERT_NE(app->try_state<host::SingleInstance>(), nullptr);

    const std::vector<std::string> args = {
        "mirovanta://mo/7?x=1&y=2",
        "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t c\xC3\xB3 d\xE1\xBA\xA5u",  // Tiếng Việt có dấu
        "two words", "", "say \"hi\"", "C:\\ends in\\", "\\\"", "--tu-khoi-dong"};
    // The probe inherits this process's working folder.
    const fs::path folder = dir.path() / os::win::path_from_utf8("th\xC6\xB0 m\xE1\xBB\xA5" "c \xE1\xBB\x9F \xC4\x91\xC3\xA2y");
    fs::create_directories(folder);
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    os::SpawnSpec spec;
    spec.program = os::executable_folder().value() / L"instance_probe.exe";
    spec.args = args;
    spec.extra_env = {{"VO_INSTANCE_ID", id}};
    auto child = os::spawn(spec);
    fs::current_path(before);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    EXPECT_EQ((*child)->wait().value_or(-1), 0);

    ASSERT_TRUE(app->pump_until([&] { return !got.empty(); }, std::chrono::seconds(30)));
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> expected = {os::path_text(spec.program)};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(got[0].first, expected);
    EXPECT_EQ(got[0].second, os::path_text(folder));
    app->state<host::SingleInstance>().release();
}

TEST(SingleInstanceWindows, OneRunningInstanceUntilItReleases) {
    const auto names = names_for("release");
    Heard heard;
    auto first = running(names, heard);
    ASSERT_NE(first, nullptr);

    // In the same session a second acquire finds the instance running.
    auto second = InstanceGuard::acquire(names);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, nullptr);
    ASSERT_TRUE(hand_over(names.pipe, {"C:\\p.exe", "a"}, "C:\\", std::chrono::seconds(20)).has_value());

    // Released, it hears nothing more and the next acquire becomes the running one.
    first->release();
    EXPECT_FALSE(hand_over(names.pipe, {"C:\\p.exe"}, "C:\\", std::chrono::milliseconds(200)).has_value());
    Heard next_heard;
    auto next = running(names, next_heard);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(hand_over(names.pipe, {"C:\\p.exe", "b"}, "D:\\", std::chrono::seconds(20)).has_value());
    next->release();  // waits for the client threads, so what they heard is final
    ASSERT_EQ(heard.all().size(), 1u);
    EXPECT_EQ(heard.all()[0], Launch({"C:\\p.exe", "a"}, "C:\\"));
    ASSERT_EQ(next_heard.all().size(), 1u);
    EXPECT_EQ(next_heard.all()[0], Launch({"C:\\p.exe", "b"}, "D:\\"));
}

// An exiting instance takes no launch: none is acknowledged and then lost with
// the exit; the launch ends saying the running instance did not take it.
TEST(SingleInstanceWindows, AnEndingInstanceTakesNoLaunch) {
    const auto names = names_for("ending");
    Heard heard;
    auto first = running(names, heard);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(hand_over(names.pipe, {"C:\\p.exe", "a"}, "C:\\", std::chrono::seconds(20)).has_value());
    first->stop_listening();
    auto late = hand_over(names.pipe, {"C:\\p.exe", "mirovanta://late"}, "C:\\", std::chrono::seconds(20));
    ASSERT_FALSE(late.has_value());
    EXPECT_THAT(late.error(), HasSubstr("did not take the launch"));
    // Still the running instance until it ends: the mutex is kept.
    auto second = InstanceGuard::acquire(names);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, nullptr);
    first->release();
    ASSERT_EQ(heard.all().size(), 1u);
    EXPECT_EQ(heard.all()[0], Launch({"C:\\p.exe", "a"}, "C:\\"));
}

// A pipe of the name made first by someone else: the guard cannot serve, but
// keeps the mutex, so the next launch finds the instance running (and cannot
// reach it) instead of becoming a second one. Released, the mutex is free.
TEST(SingleInstanceWindows, AGuardThatCannotServeKeepsItsMutex) {
    const auto names = names_for("squatted");
    const HANDLE squatter = ::CreateNamedPipeW(names.pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                               nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    auto guard = InstanceGuard::acquire(names);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_NE(*guard, nullptr);
    EXPECT_THAT((*guard)->not_listening(), StartsWith("make the instance pipe"));
    EXPECT_FALSE((*guard)->listen([](std::vector<std::string>, std::string) {}).has_value());

    auto second = InstanceGuard::acquire(names);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, nullptr);

    (*guard)->release();
    ::CloseHandle(squatter);
    Heard heard;
    auto next = running(names, heard);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->not_listening().empty());
    next->release();
}

// A client of this user whose message is not a whole launch gets no
// acknowledgement; its launch still reaches the instance with an empty list
// (the window comes forward), and the instance goes on serving.
TEST(SingleInstanceWindows, BadMessagesAreRefusedAndServingGoesOn) {
    const auto names = names_for("bad");
    Heard heard;
    // Long enough for any whole message, short enough to wait out the short one.
    auto guard = running(names, heard, {.message_wait = std::chrono::seconds(2)});
    ASSERT_NE(guard, nullptr);

    const std::string whole = host::encode_launch({"C:\\p.exe", "x"}, "C:\\");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"longer than any command line", length_prefix(kMaxLaunchMessage + 1) + std::string(1000, 'z')},
        {"the largest length there is", length_prefix(0xFFFFFFFFu)},
        {"not a launch", length_prefix(12) + "not a launch"},
        {"cut off", length_prefix(static_cast<std::uint32_t>(whole.size() - 1)) + whole.substr(0, whole.size() - 1)},
        {"shorter than it says", length_prefix(static_cast<std::uint32_t>(whole.size() + 5)) + whole},
    };
    for (const auto& [what, bytes] : cases) EXPECT_EQ(send_raw(names, bytes), "") << what;
    // The framing itself is what a second launch sends.
    EXPECT_EQ(send_raw(names, length_prefix(static_cast<std::uint32_t>(whole.size())) + whole), "ok");

    // The second launch refuses to send what no instance takes.
    EXPECT_FALSE(hand_over(names.pipe, {"C:\\p.exe", std::string(kMaxLaunchMessage, 'z')}, "C:\\",
                           std::chrono::seconds(20))
                     .has_value());
    ASSERT_TRUE(hand_over(names.pipe, {"C:\\p.exe", "y"}, "C:\\", std::chrono::seconds(20)).has_value());
    guard->release();
    const auto all = heard.all();
    ASSERT_EQ(all.size(), cases.size() + 2);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(all[i], Launch()) << cases[i].first;
    EXPECT_EQ(all[cases.size()], Launch({"C:\\p.exe", "x"}, "C:\\"));
    EXPECT_EQ(all[cases.size() + 1], Launch({"C:\\p.exe", "y"}, "C:\\"));
}

// A client that connects and sends nothing is served beside the next one,
// not before it, and release does not wait for it.
TEST(SingleInstanceWindows, SilentClientDoesNotHoldTheNextLaunch) {
    const auto names = names_for("silent");
    Heard heard;
    auto guard = running(names, heard, {.message_wait = std::chrono::seconds(60)});
    ASSERT_NE(guard, nullptr);
    const HANDLE silent = open_client(names);
    ASSERT_NE(silent, INVALID_HANDLE_VALUE);

    ASSERT_TRUE(hand_over(names.pipe, {"C:\\p.exe", "next"}, "C:\\", std::chrono::seconds(20)).has_value());
    EXPECT_TRUE(still_connected(silent));  // its 60 s are not over: it was served apart
    guard->release();
    EXPECT_FALSE(still_connected(silent));
    ::CloseHandle(silent);
    const auto all = heard.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], Launch({"C:\\p.exe", "next"}, "C:\\"));
}

// More silent clients than the instance serves at once are each dropped when
// their wait is over (nothing tells who they are: no launch), and a launch
// behind them then comes through.
TEST(SingleInstanceWindows, SilentClientsAreDroppedAfterTheirWait) {
    const auto names = names_for("silent-many");
    Heard heard;
    auto guard = running(names, heard, {.message_wait = std::chrono::seconds(2)});
    ASSERT_NE(guard, nullptr);
    // Silent clients until no instance of the pipe is left for another.
    std::vector<HANDLE> silent;
    for (int i = 0; i < 16; ++i) {
        HANDLE h = open_client(names);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY && ::WaitNamedPipeW(names.pipe.c_str(), 1000))
            h = open_client(names);
        if (h == INVALID_HANDLE_VALUE) break;
        silent.push_back(h);
    }
    ASSERT_GE(silent.size(), 2u);

    ASSERT_TRUE(hand_over(names.pipe, {"C:\\p.exe", "behind"}, "C:\\", std::chrono::seconds(30)).has_value());
    for (const HANDLE h : silent) {
        for (int i = 0; i < 300 && still_connected(h); ++i) ::Sleep(100);
        EXPECT_FALSE(still_connected(h));
        ::CloseHandle(h);
    }
    guard->release();
    const auto all = heard.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], Launch({"C:\\p.exe", "behind"}, "C:\\"));
}

// The second launch sends nothing to a pipe served under the name that is
// not owned by this user.
TEST(SingleInstanceWindows, SecondLaunchRefusesAPipeThisUserDoesNotOwn) {
    const auto names = names_for("foreign");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Owned by the system account, open to everyone.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const HANDLE foreign = ::CreateNamedPipeW(names.pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                              &attributes);
    ::LocalFree(descriptor);
    if (foreign == INVALID_HANDLE_VALUE) GTEST_SKIP() << "cannot make a pipe owned by another account here";

    auto sent = hand_over(names.pipe, {"C:\\p.exe", "secret"}, "C:\\", std::chrono::seconds(20));
    ASSERT_FALSE(sent.has_value());
    EXPECT_THAT(sent.error(), HasSubstr("not served by this user"));
    // What the client wrote would still wait in the pipe for the server.
    (void)::ConnectNamedPipe(foreign, nullptr);
    DWORD available = 0;
    const BOOL peeked = ::PeekNamedPipe(foreign, nullptr, 0, nullptr, &available, nullptr);
    EXPECT_TRUE(!peeked || available == 0) << available;
    ::CloseHandle(foreign);
}

}  // namespace
