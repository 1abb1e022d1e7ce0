// The Linux opener: GIO finds the desktop's handler for the scheme and starts it
// with the address as one argument, never through a shell.
#include "opener_linux.hpp"

#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

    std::optional<std::string> wait_record() {
        for (int i = 0; i < 500; ++i) {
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

TEST(GioOpener, NoHandlerIsAnError) {
    host::linux_host::GioOpener opener;
    EXPECT_FALSE(opener.open_url("vo-khong-co-chuong-trinh:x"));
    EXPECT_FALSE(opener.open_url(""));
}

}  // namespace
