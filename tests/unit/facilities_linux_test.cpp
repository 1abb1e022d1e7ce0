// The Linux single-instance guard over real sockets in a private runtime
// folder, the deep-link registration and the notification body markup.
#include "deep_links_linux.hpp"
#include "notifications_linux.hpp"
#include "single_instance_linux.hpp"

#include "test_host/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace host::linux_host;
using ::testing::ElementsAre;

std::string doc(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Runtime {
    testhost::TempDir dir;
    os::MapEnvironment env;
    InstancePaths paths;
    Runtime() {
        ::chmod(dir.path().c_str(), 0700);
        env.set("XDG_RUNTIME_DIR", dir.path().string());
        paths = instance_paths(env, "vn.mirovanta.test").value();
    }
};

TEST(SingleInstanceLinux, PathsLiveInTheRuntimeFolder) {
    Runtime rt;
    EXPECT_EQ(rt.paths.lock, rt.dir / "vn.mirovanta.test.lock");
    EXPECT_EQ(rt.paths.socket, rt.dir / "vn.mirovanta.test.sock");
}

TEST(SingleInstanceLinux, LaunchMessageKeepsEveryArgumentByteForByte) {
    const std::vector<std::vector<std::string>> lists = {
        {"/usr/bin/mirovanta"},
        {"/opt/Mirovanta/mirovanta", "mirovanta://mo?x=1&y=2", "", "  spaced  ", "ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"},
        {"/p", "\xFF\xFE not UTF-8", "--tu-khoi-dong"},
    };
    for (const auto& args : lists) {
        auto decoded = decode_launch(encode_launch(args, "/home/u/thu muc"));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->first, args);
        EXPECT_EQ(decoded->second, "/home/u/thu muc");
    }
    EXPECT_FALSE(decode_launch("").has_value());
    EXPECT_FALSE(decode_launch(std::string("other\0/\0", 8)).has_value());
    // A cut-off message is not a launch.
    const auto whole = encode_launch({"/p", "a"}, "/");
    EXPECT_FALSE(decode_launch(whole.substr(0, whole.size() - 1)).has_value());
}

TEST(SingleInstanceLinux, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
    Runtime rt;
    auto first = InstanceGuard::acquire(rt.paths);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_NE(*first, nullptr);

    auto app = testhost::make_app(rt.dir.path());
    std::vector<std::pair<std::vector<std::string>, std::string>> got;
    ASSERT_TRUE((*first)->listen([&](std::vector<std::string> args, std::string cwd) {
        (void)app->run_on_main([&, args, cwd] { got.emplace_back(args, cwd); });
    }));

    // The second launch finds the lock taken...
    auto second = InstanceGuard::acquire(rt.paths);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, nullptr);
    // ...and hands over.
    const std::vector<std::string> args = {"/usr/bin/mirovanta", "mirovanta://mo/7", ""};
    ASSERT_TRUE(hand_over(rt.paths.socket, args, "/tmp/noi", std::chrono::seconds(2)).has_value());
    ASSERT_TRUE(app->pump_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0].first, args);
    EXPECT_EQ(got[0].second, "/tmp/noi");

    // Released, the guard frees the lock for the next process and stops hearing.
    (*first)->release();
    EXPECT_FALSE(fs::exists(rt.paths.socket));
    EXPECT_FALSE(hand_over(rt.paths.socket, args, "/", std::chrono::milliseconds(100)).has_value());
    auto next = InstanceGuard::acquire(rt.paths);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, nullptr);
}

// Linux starts a program with up to 6 MiB of arguments and environment: a
// list of 1.2 MB comes through whole. A launch whose message does not (over
// any list a program can have, cut off, not a launch at all) still reaches the
// running instance, with an empty list, so that its window comes forward.
TEST(SingleInstanceLinux, EveryLaunchOfTheUserReachesTheRunningInstance) {
    Runtime rt;
    auto guard = InstanceGuard::acquire(rt.paths);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_NE(*guard, nullptr);
    std::mutex mutex;
    std::vector<std::vector<std::string>> heard;
    ASSERT_TRUE((*guard)->listen([&](std::vector<std::string> args, std::string) {
        std::lock_guard lock(mutex);
        heard.push_back(std::move(args));
    }));

    std::vector<std::string> long_list = {"/usr/bin/mirovanta"};
    for (int i = 0; i < 12; ++i) long_list.push_back(std::string(100'000, static_cast<char>('a' + i)));
    ASSERT_TRUE(hand_over(rt.paths.socket, long_list, "/", std::chrono::seconds(2)).has_value());

    // Raw messages a client of this user may send.
    auto send_raw = [&](const std::string& bytes) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, rt.paths.socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the instance stopped reading: over its cap
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char ack[4];
        (void)::recv(fd, ack, sizeof ack, 0);
        ::close(fd);
    };
    const std::string whole = encode_launch({"/p", "x"}, "/");
    send_raw(whole.substr(0, whole.size() - 1));           // cut off
    send_raw("not a launch");                               // not a launch
    send_raw(encode_launch({"/p", std::string(9u << 20, 'z')}, "/"));  // over any real list

    (*guard)->release();  // joins the listener, so what it heard is final
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[0], long_list);
    for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_TRUE(heard[i].empty()) << i;
}

// A socket bound at `path` and closed without removing it: what an instance
// that was killed leaves behind. With `listening`, the descriptor stays open
// and listens (returned; the caller closes it).
int socket_at(const fs::path& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    if (!listening) {
        ::close(fd);
        return -1;
    }
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

TEST(SingleInstanceLinux, StaleSocketOfAnEndedInstanceIsReplaced) {
    Runtime rt;
    (void)socket_at(rt.paths.socket, false);
    auto guard = InstanceGuard::acquire(rt.paths);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_NE(*guard, nullptr);
    int heard = 0;
    ASSERT_TRUE((*guard)->listen([&](std::vector<std::string>, std::string) { ++heard; }));
    ASSERT_TRUE(hand_over(rt.paths.socket, {"/p"}, "/", std::chrono::seconds(2)).has_value());
    (*guard)->release();  // joins the listener, so the count is final
    EXPECT_EQ(heard, 1);
}

// Whatever holds the socket's path and is not a stale socket of this user is
// left as it is, and the guard that cannot listen keeps its lock: the next
// launch finds the lock taken and cannot reach the running instance, so it
// never runs as a second one. Its release leaves the path alone too.
TEST(SingleInstanceLinux, AGuardThatCannotListenKeepsItsLock) {
    struct Case {
        const char* name;
        // A descriptor to close at the end, -1, or -2 when the case cannot be made here.
        std::function<int(const fs::path&)> occupy;
        std::string error;  // the start of not_listening()
    };
    const std::vector<Case> cases = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); return -1; }, "bind the instance socket"},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "kept"; return -1; }, "bind the instance socket"},
        {"a link to a stale socket",
         [](const fs::path& p) {
             (void)socket_at(p.string() + ".old", false);
             fs::create_symlink(p.string() + ".old", p);
             return -1;
         },
         "bind the instance socket"},
        {"a socket someone listens on", [](const fs::path& p) { return socket_at(p, true); },
         "bind the instance socket"},
        {"another user's stale socket",
         [](const fs::path& p) {
             (void)socket_at(p, false);
             // Only the superuser can give a file away.
             return ::lchown(p.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0 ? -1 : -2;
         },
         "bind the instance socket"},
        {"a path too long for a socket", [](const fs::path&) { return -1; }, "the socket path is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        if (c.error == "the socket path is too long") rt.paths.socket = rt.dir / std::string(120, 's');
        const int held = c.occupy(rt.paths.socket);
        if (held == -2) continue;
        struct stat before {};
        const bool there = ::lstat(rt.paths.socket.c_str(), &before) == 0;

        auto guard = InstanceGuard::acquire(rt.paths);
        ASSERT_TRUE(guard.has_value()) << guard.error();
        ASSERT_NE(*guard, nullptr);
        EXPECT_THAT((*guard)->not_listening(), ::testing::StartsWith(c.error));
        EXPECT_FALSE((*guard)->listen([](std::vector<std::string>, std::string) {}));

        auto second = InstanceGuard::acquire(rt.paths);
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(*second, nullptr);
        if (held < 0) {
            EXPECT_FALSE(hand_over(rt.paths.socket, {"/p"}, "/", std::chrono::milliseconds(200)).has_value());
        }

        (*guard)->release();
        struct stat after {};
        EXPECT_EQ(::lstat(rt.paths.socket.c_str(), &after) == 0, there);
        if (there) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        if (held >= 0) ::close(held);
        auto next = InstanceGuard::acquire(rt.paths);
        ASSERT_TRUE(next.has_value());
        EXPECT_NE(*next, nullptr);  // released, the lock is free again
    }
}

TEST(SingleInstanceLinux, WithoutARuntimeFolderAPrivateOneIsUsed) {
    os::MapEnvironment env;
    auto paths = instance_paths(env, "vn.mirovanta.test-" + std::to_string(::getpid()));
    ASSERT_TRUE(paths.has_value()) << paths.error();
    struct stat info {};
    ASSERT_EQ(::stat(paths->lock.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    fs::remove_all(paths->lock.parent_path());
}

TEST(DeepLinksLinux, EntryRegistersTheSchemeAndIsWrittenOnce) {
    testhost::TempDir dir;
    os::MapEnvironment env;
    env.set("XDG_DATA_HOME", dir.path().string());
    auto entry = scheme_handler_entry_path(env, "vn.mirovanta.desktop");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, dir / "applications" / "vn.mirovanta.desktop-handler.desktop");

    const auto text = scheme_handler_entry_text("/opt/Miro vanta/mirovanta", "Mirovanta", {"mirovanta"});
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/mirovanta;\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/Miro vanta/mirovanta\" %u\n"), std::string::npos);
    ASSERT_TRUE(register_schemes(*entry, text).has_value());
    EXPECT_EQ(doc(*entry), text);
    const auto written = fs::last_write_time(*entry);
    ASSERT_TRUE(register_schemes(*entry, text).has_value());
    EXPECT_EQ(fs::last_write_time(*entry), written);
}

TEST(DeepLinksLinux, KeepsOnlyLinksOfItsSchemes) {
    KeptDeepLinks links({"mirovanta"});
    EXPECT_THAT(links.handle_launch({"mirovanta://program-path-is-not-a-link", "x", "Mirovanta://a", "mirovanta:b"}),
                ElementsAre("Mirovanta://a", "mirovanta:b"));
    EXPECT_THAT(links.handle_launch({"/p", "mirovantax://no", "mirovanta", "https://mirovanta.vn"}),
                ::testing::IsEmpty());
    EXPECT_THAT(links.handle_launch({"/p", "mirovanta://c"}), ElementsAre("mirovanta://c"));
    EXPECT_THAT(links.links(), ElementsAre("Mirovanta://a", "mirovanta:b", "mirovanta://c"));
}

TEST(NotificationsLinux, BodyMarkupIsEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"<b>bold</b> & <a href=\"x\">link</a>", "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;link&lt;/a&gt;"},
        {"&amp; stays visible", "&amp;amp; stays visible"},
        {"<img src=\"file:///etc/passwd\"/>", "&lt;img src=\"file:///etc/passwd\"/&gt;"},
        {"Hồ sơ 3 > 2", "Hồ sơ 3 &gt; 2"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_body_markup(in), out) << in;
}

}  // namespace
