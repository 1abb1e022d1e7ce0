// The test tool that changes this process's environment for a scope: both
// systems' readers (the OS layer's and the C run-time's) see the change, and
// the earlier state, missing or empty, comes back.
#include "platform/os.hpp"
#include "test_host/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::optional<std::string> seen_by_os(const char* name) { return os::process_environment().get(name); }

TEST(ScopedEnv, ChangesAreSeenAndUndone) {
    const char* name = "VO_THU_SCOPED_ENV";
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> during;
    };
    for (const Case& c : {Case{std::nullopt, "mới ư"}, Case{"cũ", std::nullopt}, Case{"", "x"}, Case{"x", ""}, Case{"x", "y"}}) {
        testhost::set_process_env(name, c.before);
        {
            testhost::ScopedEnv scope(name, c.during);
            scope.set(name, "again");  // a later change of the same name restores to the first state
            scope.set(name, c.during);
            EXPECT_EQ(seen_by_os(name), c.during);
            EXPECT_EQ(testhost::process_env(name), c.during);
            // The Windows run-time holds no empty value and speaks the ANSI code
            // page, so it is asked only about the plain ones.
            const char* crt = std::getenv(name);
            if (!c.during) {
                EXPECT_EQ(crt, nullptr);
            }
            if (c.during && !c.during->empty() && std::ranges::all_of(*c.during, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
                EXPECT_EQ(std::string(crt ? crt : "(none)"), *c.during);
            }
        }
        EXPECT_EQ(seen_by_os(name), c.before);
        EXPECT_EQ(testhost::process_env(name), c.before);
    }
    testhost::set_process_env(name, std::nullopt);
}

TEST(ScopedEnv, DataFoldersForBothSystems) {
    testhost::ScopedEnv scope;
    testhost::set_data_folders(scope, "/r", std::nullopt);
    EXPECT_EQ(seen_by_os("XDG_DATA_HOME"), "/r");
    EXPECT_EQ(seen_by_os("APPDATA"), "/r");
    EXPECT_EQ(seen_by_os("XDG_STATE_HOME"), std::nullopt);
    EXPECT_EQ(seen_by_os("LOCALAPPDATA"), std::nullopt);
}

}  // namespace
