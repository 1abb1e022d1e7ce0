// Start at log-on on Linux: the facility on the test host, with and without a
// configuration folder for the user, reached through the page command.
#include "autostart_linux.hpp"

#include "src/lenh.hpp"
#include "test_host/scoped_env.hpp"
#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
const auto doc = testhost::doc_tep;

// The program starts whatever the user's folders are; only a change of start
// at log-on needs a configuration folder, and without one it answers why, once.
TEST(AutostartLinux, SetsUpWithOrWithoutAConfigurationFolder) {
    testhost::TempDir dir;
    const std::string file = testhost::make_app(dir / "d")->context().identifier + ".desktop";
    struct Case {
        const char* name;
        std::optional<std::string> config_home;
        std::optional<std::string> home;
        std::optional<fs::path> entry;  // none: no place for it
    };
    const Case cases[] = {
        {"configuration home", (dir / "cfg").string(), (dir / "h").string(), dir / "cfg" / "autostart" / file},
        {"home alone", std::nullopt, (dir / "h").string(), dir / "h" / ".config" / "autostart" / file},
        {"relative configuration home, home", "rel", (dir / "h").string(), dir / "h" / ".config" / "autostart" / file},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"empty home", "", "", std::nullopt},
        {"relative configuration home alone", "rel", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::ScopedEnv env;
        env.set("XDG_CONFIG_HOME", c.config_home);
        env.set("HOME", c.home);
        testhost::TempDir data;
        auto app = testhost::make_app(data.path());
        app->set_handlers(nullptr, nullptr, xu_ly_lenh);
        auto facility = host::linux_host::make_autostart_facility({"--tu-khoi-dong"});
        ASSERT_TRUE(facility->init(*app).has_value());
        auto autostart = app->try_state<host::Autostart>();
        ASSERT_TRUE(autostart);
        EXPECT_EQ(autostart->is_enabled(), host::Result<bool>(false));

        const auto turn = [&](bool on) {
            return app->invoke("vo_viec", {{"viec", "dat_cai_dat"}, {"tham", {{"tu_khoi_dong", on}}}});
        };
        if (c.entry) {
            ASSERT_TRUE(turn(true).has_value());
            EXPECT_EQ(autostart->is_enabled(), host::Result<bool>(true));
            EXPECT_NE(doc(*c.entry).find("\nExec="), std::string::npos);
            EXPECT_NE(doc(*c.entry).find(" --tu-khoi-dong\n"), std::string::npos);
            ASSERT_TRUE(turn(false).has_value());
            EXPECT_FALSE(fs::exists(*c.entry));
        } else {
            for (const bool on : {true, false}) {
                const auto answer = turn(on);
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error(), "autostart: no configuration folder for this user");
            }
            // The other settings of the same command were saved before.
            EXPECT_TRUE(fs::exists(data / "cau-hinh.json"));
        }
        EXPECT_EQ(autostart->is_enabled(), host::Result<bool>(false));
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "rel"));
}

}  // namespace
