// The Linux opener: GIO finds the desktop's handler for the scheme and starts it
// with the address as one argument, never through a shell.
#include "opener_linux.hpp"

#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A desktop whose only handler of https and mailto records its arguments.
struct RecordingDesktop {
    testhost::TempDir root;
    fs::path record = root / "argv.txt";
    fs::path marker = root / "ran-through-a-shell";

    RecordingDesktop() {
        const fs::path apps = root / "data/applications";
        fs::create_directories(apps);
        fs::create_directories(root / "config");
        const fs::path script = root / "ghi.sh";
        std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \""
                              << record.string() << ".tmp\"\nmv \"" << record.string() << ".tmp\" \"" << record.string()
                              << "\"\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(apps / "vo-ghi.desktop")
            << "[Desktop Entry]\nType=Application\nName=Ghi\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=vo-ghi.desktop\nx-scheme-handler/mailto=vo-ghi.desktop\n";
        // GIO reads these the first time it looks for an application.
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
        setenv("XDG_CURRENT_DESKTOP", "", 1);
    }

    // The start runs in the main loop, as it does in the program: the loop
    // turns while the handler is awaited.
    std::optional<std::string> wait_record() {
        for (int i = 0; i < 500; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (fs::exists(record)) {
                auto text = read(record);
                fs::remove(record);
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
};

TEST(GioOpener, HandsTheWholeAddressAsOneArgument) {
    RecordingDesktop desktop;
    auto app = testhost::make_app(desktop.root.path());
    auto facility = host::linux_host::make_opener_facility();
    EXPECT_EQ(facility->name(), "opener");
    ASSERT_TRUE(facility->init(*app));
    auto opener = app->try_state<host::Opener>();
    ASSERT_NE(opener, nullptr);

    const std::string hostile = "https://a.example/p?q=$(touch " + desktop.marker.string() + ")&b=`id`;c 'd\"e|f";
    for (const std::string& url : {std::string("https://a.example/x?y=1#z"), hostile, std::string("mailto:a@b.example")}) {
        auto ok = opener->open_url(url);
        ASSERT_TRUE(ok) << url << ": " << ok.error();
        auto record = desktop.wait_record();
        ASSERT_TRUE(record) << "the handler never ran for " << url;
        EXPECT_EQ(*record, "1\n" + url + "\n");
    }
    EXPECT_FALSE(fs::exists(desktop.marker)) << "the address went through a shell";
}

// A session bus that takes one connection and never answers it, until told
// to hang up; should nobody tell it (a caller stuck waiting for it), it gives
// up after a while and says so.
class SilentBus {
public:
    explicit SilentBus(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 4) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~SilentBus() {
        hang_up();
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    bool accepted() const { return accepted_; }
    bool gave_up() const { return gave_up_; }
    void hang_up() {
        {
            std::lock_guard lock(mutex_);
            hung_up_ = true;
        }
        changed_.notify_all();
    }

private:
    void serve() {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        accepted_ = true;
        std::unique_lock lock(mutex_);
        gave_up_ = !changed_.wait_for(lock, std::chrono::seconds(10), [this] { return hung_up_; });
        if (client >= 0) ::close(client);
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> gave_up_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hung_up_ = false;
};

TEST(GioOpener, TheStartNeverWaitsOnTheCallersThread) {
    // GIO asks for the session bus before it starts a handler; a bus that is
    // slow or silent must not hold the caller (the program's main thread).
    RecordingDesktop desktop;
    SilentBus bus(desktop.root / "bus");
    ASSERT_TRUE(bus.ok());
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (desktop.root / "bus").string()).c_str(), 1);
    host::linux_host::GioOpener opener;
    ASSERT_TRUE(opener.open_url("mailto:a@b.example"));
    // Returned while the bus has not said a word: nothing has started yet.
    EXPECT_FALSE(bus.gave_up());
    for (int i = 0; i < 500 && !bus.accepted(); ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(bus.accepted());
    EXPECT_FALSE(fs::exists(desktop.record));
    // Once the bus hangs up, the handler starts without it.
    bus.hang_up();
    auto record = desktop.wait_record();
    ASSERT_TRUE(record) << "the handler never ran";
    EXPECT_EQ(*record, "1\nmailto:a@b.example\n");
}

TEST(GioOpener, NoHandlerIsAnError) {
    host::linux_host::GioOpener opener;
    EXPECT_FALSE(opener.open_url("vo-khong-co-chuong-trinh:x"));
    EXPECT_FALSE(opener.open_url(""));
}

}  // namespace
