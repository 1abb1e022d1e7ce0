// The Linux single-instance guard over real sockets in a private runtime
// folder, the deep-link registration and the notification body markup.
#include "deep_links_linux.hpp"
#include "notifications_linux.hpp"
#include "single_instance_linux.hpp"

#include "test_host/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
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

// A private runtime folder and a data folder, as a log-on gives them.
struct Runtime {
    testhost::TempDir dir;
    os::MapEnvironment env;
    InstancePaths paths;
    Runtime() {
        fs::create_directory(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        fs::create_directory(dir / "data");
        env.set("XDG_RUNTIME_DIR", (dir / "run").string());
        paths = instance_paths(env, "vn.mirovanta.test", dir / "data");
    }
};

TEST(SingleInstanceLinux, TheLockLivesInTheDataFolderTheSocketInTheRuntimeFolder) {
    Runtime rt;
    EXPECT_EQ(rt.paths.lock, rt.dir / "data" / "instance.lock");
    EXPECT_EQ(rt.paths.socket, rt.dir / "run" / "vn.mirovanta.test.sock");
    EXPECT_THAT(rt.paths.passed_over, ::testing::IsEmpty());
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

// Tests that need other real accounts run as root (as they do here and in
// CI), which can act as any account; elsewhere those cases are skipped.
constexpr uid_t kOther = 65533;
bool root() { return ::geteuid() == 0; }

// A process of `uid` listening on a socket at `path` (bound in a folder of its
// own, then moved into place), until the returned cleanup ends it.
std::function<void()> listener_of(uid_t uid, const fs::path& path) {
    auto folder = std::make_shared<testhost::TempDir>();
    ::chmod(folder->path().c_str(), 0777);
    const fs::path bound = folder->path() / "s";
    int ready[2];
    if (::pipe(ready) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, bound.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(4);
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool up = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    auto end = [pid, folder] {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    };
    if (!up || ::rename(bound.c_str(), path.c_str()) != 0) {
        end();
        return nullptr;
    }
    return end;
}

// Whatever holds the socket's path and is not a socket of this user is left
// as it is, and the guard that cannot listen keeps its lock: the next launch
// finds the lock taken and cannot reach the running instance, so it never runs
// as a second one. Its release leaves the path alone too.
TEST(SingleInstanceLinux, AGuardThatCannotListenKeepsItsLock) {
    struct Case {
        const char* name;
        // Occupies the path; answers what ends the occupation, or nullptr when
        // the case cannot be made here.
        std::function<std::function<void()>(const fs::path&)> occupy;
        std::string error;  // the start of not_listening()
        std::string claim_says = "neither took this launch nor ended";
    };
    const auto nothing = [] {};
    const std::vector<Case> cases = {
        {"a folder",
         [&](const fs::path& p) {
             fs::create_directory(p);
             return std::function<void()>(nothing);
         },
         "bind the instance socket"},
        {"a file",
         [&](const fs::path& p) {
             std::ofstream(p) << "kept";
             return std::function<void()>(nothing);
         },
         "bind the instance socket"},
        {"a link to a stale socket",
         [&](const fs::path& p) {
             (void)socket_at(p.string() + ".old", false);
             fs::create_symlink(p.string() + ".old", p);
             return std::function<void()>(nothing);
         },
         "bind the instance socket"},
        {"another account's listener",
         [](const fs::path& p) { return root() ? listener_of(kOther, p) : nullptr; }, "bind the instance socket",
         "the instance socket belongs to another user"},
        {"another account's stale socket",
         [&](const fs::path& p) {
             (void)socket_at(p, false);
             // Only the superuser can give a file away.
             return ::lchown(p.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0 ? std::function<void()>(nothing)
                                                                                     : nullptr;
         },
         "bind the instance socket"},
        {"a path too long for a socket", [&](const fs::path&) { return std::function<void()>(nothing); },
         "the socket path is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        if (c.error == "the socket path is too long") rt.paths.socket = rt.dir / std::string(120, 's');
        const auto end = c.occupy(rt.paths.socket);
        if (!end) continue;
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
        EXPECT_FALSE(hand_over(rt.paths.socket, {"/p"}, "/", std::chrono::milliseconds(200)).has_value());
        // A launch then waits for the running instance, and ends saying why.
        auto claim = claim_instance(rt.paths, {"/p"}, "/", std::chrono::milliseconds(200));
        ASSERT_TRUE(claim.has_value()) << claim.error();
        EXPECT_EQ(claim->guard, nullptr);
        EXPECT_THAT(claim->not_handed_over, ::testing::HasSubstr(c.claim_says));

        (*guard)->release();
        struct stat after {};
        EXPECT_EQ(::lstat(rt.paths.socket.c_str(), &after) == 0, there);
        if (there) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        end();
        auto next = InstanceGuard::acquire(rt.paths);
        ASSERT_TRUE(next.has_value());
        EXPECT_NE(*next, nullptr);  // released, the lock is free again
    }
}

// Where the socket goes for every runtime folder a log-on, another account or
// a careless set-up can leave, and that two launches of the same user and
// data folder always come to one instance: the second hands over. A folder
// passed over is named with why. The /tmp fallback is named after an
// identifier of this test run's own, so runs side by side never meet.
TEST(SingleInstanceLinux, OneInstanceWhateverTheRuntimeFolderIs) {
    const std::string id = "vn.mirovanta.test-" + std::to_string(::getpid());
    const fs::path tmp_fallback = fs::path("/tmp") / (id + "-" + std::to_string(::getuid()));
    enum class Place { runtime, tmp, data, none };
    struct Case {
        const char* name;
        // Sets up under `base` (the runtime folder is base/run) and answers
        // XDG_RUNTIME_DIR, or nothing to leave it unset; false when the case
        // cannot be made here.
        std::function<bool(const fs::path& base, std::optional<std::string>& runtime)> setup;
        Place place;
        std::string passed_over;  // a part of the first folder passed over
    };
    auto own = [](mode_t mode) {
        return [mode](const fs::path& base, std::optional<std::string>& runtime) {
            fs::create_directory(base / "run");
            ::chmod((base / "run").c_str(), mode);
            runtime = (base / "run").string();
            return true;
        };
    };
    auto others_tmp = [&](const fs::path&, std::optional<std::string>&) {
        // Made first by another account, as anyone may in /tmp.
        fs::create_directory(tmp_fallback);
        ::chmod(tmp_fallback.c_str(), 0777);
        return root() && ::chown(tmp_fallback.c_str(), kOther, kOther) == 0;
    };
    const std::vector<Case> cases = {
        {"the user's own runtime folder", own(0700), Place::runtime, ""},
        {"no runtime folder", [](const fs::path&, std::optional<std::string>&) { return true; }, Place::tmp, ""},
        {"a runtime folder that is missing",
         [](const fs::path& base, std::optional<std::string>& runtime) {
             runtime = (base / "gone").string();
             return true;
         },
         Place::tmp, "gone: No such file or directory"},
        {"a runtime folder open to others", own(0755), Place::tmp, "open to other accounts (mode 0755)"},
        {"a shared runtime folder", own(01777), Place::tmp, "open to other accounts (mode 1777)"},
        {"a runtime folder that is a link to the user's own",
         [](const fs::path& base, std::optional<std::string>& runtime) {
             fs::create_directory(base / "real");
             ::chmod((base / "real").c_str(), 0700);
             fs::create_directory_symlink(base / "real", base / "run");
             runtime = (base / "run").string();
             return true;
         },
         Place::tmp, "run: a link"},
        {"another account's runtime folder",
         [](const fs::path& base, std::optional<std::string>& runtime) {
             fs::create_directory(base / "run");
             ::chmod((base / "run").c_str(), 0700);
             runtime = (base / "run").string();
             return root() && ::chown((base / "run").c_str(), kOther, kOther) == 0;
         },
         Place::tmp, "another account's folder"},
        {"no runtime folder, the /tmp fallback made first by another account", others_tmp, Place::data,
         "another account's folder"},
        {"no runtime folder, the /tmp fallback another account's, the data folder's a link",
         [&](const fs::path& base, std::optional<std::string>& runtime) {
             fs::create_directory(base / "elsewhere");
             fs::create_directory_symlink(base / "elsewhere", base / "data" / "instance");
             return others_tmp(base, runtime);
         },
         Place::none, "another account's folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::TempDir base;
        fs::create_directory(base / "data");
        std::optional<std::string> runtime;
        const bool made = c.setup(base.path(), runtime);
        if (!made) {
            fs::remove_all(tmp_fallback);
            continue;
        }
        os::MapEnvironment env;
        if (runtime) env.set("XDG_RUNTIME_DIR", *runtime);
        const auto paths = instance_paths(env, id, base / "data");
        EXPECT_EQ(paths.lock, base / "data" / "instance.lock");
        const std::map<Place, fs::path> sockets = {{Place::runtime, base / "run" / (id + ".sock")},
                                                   {Place::tmp, tmp_fallback / (id + ".sock")},
                                                   {Place::data, base / "data" / "instance" / (id + ".sock")},
                                                   {Place::none, fs::path()}};
        EXPECT_EQ(paths.socket, sockets.at(c.place));
        if (c.passed_over.empty()) {
            EXPECT_THAT(paths.passed_over, ::testing::IsEmpty());
        } else {
            ASSERT_FALSE(paths.passed_over.empty());
            EXPECT_THAT(paths.passed_over.front(), ::testing::HasSubstr(c.passed_over));
        }
        if (!paths.socket.empty()) {
            struct stat info {};
            ASSERT_EQ(::lstat(paths.socket.parent_path().c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 077, 0u);
            EXPECT_EQ(info.st_uid, ::getuid());
        }

        auto first = claim_instance(paths, {"/p"}, "/", std::chrono::milliseconds(200));
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_NE(first->guard, nullptr);
        std::atomic<int> heard{0};
        if (c.place == Place::none) {
            EXPECT_THAT(first->guard->not_listening(), ::testing::StartsWith("no folder for the instance socket: "));
        } else {
            ASSERT_TRUE(first->guard->listen([&](std::vector<std::string>, std::string) { ++heard; }));
        }
        auto second = claim_instance(paths, {"/p", "mirovanta://mo"}, "/", std::chrono::milliseconds(200));
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(second->guard, nullptr) << "a second instance";
        EXPECT_EQ(second->not_handed_over.empty(), c.place != Place::none) << second->not_handed_over;
        first->guard->release();
        EXPECT_EQ(heard.load(), c.place == Place::none ? 0 : 1);
        fs::remove_all(tmp_fallback);
    }
}

// A cleaner (or a log-out that empties a folder) removes the lock file while
// the instance runs: the next launch takes a lock of its own, finds the
// running instance listening and hands over to it instead of running beside it.
TEST(SingleInstanceLinux, ALaunchAfterTheLockFileWentHandsOver) {
    Runtime rt;
    auto first = claim_instance(rt.paths, {"/p"}, "/", std::chrono::seconds(2));
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_NE(first->guard, nullptr);
    std::mutex mutex;
    std::vector<std::vector<std::string>> heard;
    ASSERT_TRUE(first->guard->listen([&](std::vector<std::string> args, std::string) {
        std::lock_guard lock(mutex);
        heard.push_back(std::move(args));
    }));
    ASSERT_TRUE(fs::remove(rt.paths.lock));

    auto second = claim_instance(rt.paths, {"/p", "mirovanta://sau"}, "/", std::chrono::seconds(2));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->guard, nullptr);
    EXPECT_EQ(second->not_handed_over, "");
    first->guard->release();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (std::vector<std::string>{"/p", "mirovanta://sau"}));
    // Once the first has gone, the next launch is the instance.
    auto third = claim_instance(rt.paths, {"/p"}, "/", std::chrono::seconds(2));
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_NE(third->guard, nullptr);
}

// An exiting instance takes no launch: a launch under way when it stops
// listening is not acknowledged, and a later one waits for the lock and
// becomes the next instance once the first lets go; neither reaches the
// ending instance, which would drop it.
TEST(SingleInstanceLinux, AnEndingInstanceTakesNoLaunchAndTheNextOneWaitsForIt) {
    Runtime rt;
    auto first = InstanceGuard::acquire(rt.paths);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_NE(*first, nullptr);
    std::atomic<int> heard{0};
    ASSERT_TRUE((*first)->listen([&](std::vector<std::string>, std::string) { ++heard; }));

    // A launch whose message is in before the stop and ends after it.
    const int early = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, rt.paths.socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string message = encode_launch({"/p", "mirovanta://som"}, "/");
    ASSERT_EQ(::send(early, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));

    (*first)->stop_listening();
    EXPECT_FALSE(fs::exists(rt.paths.socket)) << "the socket is gone with the stop";
    ASSERT_EQ(::shutdown(early, SHUT_WR), 0);
    timeval wait{5, 0};
    ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char ack[4];
    EXPECT_LE(::recv(early, ack, sizeof ack, 0), 0) << "acknowledged by an ending instance";
    ::close(early);

    // While the ending instance holds its lock a launch waits, and is not
    // taken: given 300 ms, it ends saying so...
    const auto before = std::chrono::steady_clock::now();
    auto waited = claim_instance(rt.paths, {"/p", "mirovanta://muon"}, "/", std::chrono::milliseconds(300));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    ASSERT_TRUE(waited.has_value()) << waited.error();
    EXPECT_EQ(waited->guard, nullptr);
    EXPECT_THAT(waited->not_handed_over, ::testing::HasSubstr("neither took this launch nor ended within"));
    // ...and given its time, it becomes the next instance once the first lets go.
    std::optional<host::Result<Claim>> next;
    std::thread launch(
        [&] { next = claim_instance(rt.paths, {"/p", "mirovanta://muon"}, "/", std::chrono::seconds(30)); });
    (*first)->release();
    launch.join();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_value()) << next->error();
    EXPECT_NE((*next)->guard, nullptr) << (*next)->not_handed_over;
    EXPECT_EQ(heard.load(), 0);
}

// The lock is this user's own regular file in the data folder, never reached
// through a link nor a FIFO, device or another account's file in its place:
// then no guard can be had, and the launch is an error rather than an
// unguarded instance; what stands there is left untouched.
TEST(SingleInstanceLinux, ALockThatCannotBeHadIsAnError) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path& lock)> plant;  // false when it cannot be made here
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a link to a file",
         [](const fs::path& lock) {
             testhost::ghi_tep(lock.parent_path() / "notes", "notes");
             fs::create_symlink(lock.parent_path() / "notes", lock);
             return true;
         },
         "open the lock file"},
        {"a FIFO", [](const fs::path& lock) { return ::mkfifo(lock.c_str(), 0600) == 0; },
         "is not a file of this user's own"},
        {"a folder", [](const fs::path& lock) { return fs::create_directory(lock); }, "open the lock file"},
        {"another account's file",
         [](const fs::path& lock) {
             testhost::ghi_tep(lock, "");
             ::chmod(lock.c_str(), 0666);
             return root() && ::chown(lock.c_str(), kOther, kOther) == 0;
         },
         "is not a file of this user's own"},
        {"a data folder that cannot be written",
         [](const fs::path& lock) {
             ::chmod(lock.parent_path().c_str(), 0500);
             // The superuser writes anyway.
             return !root();
         },
         "open the lock file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        if (!c.plant(rt.paths.lock)) continue;
        auto claim = claim_instance(rt.paths, {"/p"}, "/", std::chrono::seconds(2));
        ASSERT_FALSE(claim.has_value());
        EXPECT_THAT(claim.error(), ::testing::HasSubstr(c.error));
        EXPECT_THAT(claim.error(), ::testing::HasSubstr(rt.paths.lock.string()));
        if (fs::exists(rt.dir / "data" / "notes")) {
            EXPECT_EQ(doc(rt.dir / "data" / "notes"), "notes");
        }
        ::chmod((rt.dir / "data").c_str(), 0700);
    }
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

TEST(DeepLinksLinux, TheFacilityKeepsItsOwnLaunchAndReportsLaterOnes) {
    testhost::TempDir dir;
    auto app = testhost::make_app(dir.path());
    app->set_args({"mirovanta://program-path-is-not-a-link", "x", "Mirovanta://a", "mirovantax://no"});
    auto facility = make_deep_link_facility(host::Json{{"schemes", host::Json::array({"mirovanta"})}});
    ASSERT_TRUE(facility->init(*app).has_value());
    auto links = app->try_state<host::DeepLinks>();
    ASSERT_TRUE(links);
    EXPECT_THAT(links->links(), ElementsAre("Mirovanta://a"));
    EXPECT_TRUE(app->emitted().empty());  // no page exists at start

    EXPECT_THAT(links->handle_launch(*app, {"/p", "mirovanta:b", "https://mirovanta.vn", "mirovanta://c"}),
                ElementsAre("mirovanta:b", "mirovanta://c"));
    ASSERT_EQ(app->emitted().size(), 1u);
    EXPECT_EQ(app->emitted()[0].name, host::kDeepLinkEvent);
    EXPECT_EQ(app->emitted()[0].payload, host::Json::array({"mirovanta:b", "mirovanta://c"}));
    EXPECT_THAT(links->links(), ElementsAre("Mirovanta://a", "mirovanta:b", "mirovanta://c"));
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
