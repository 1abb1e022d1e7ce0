// The platform's child processes: what the child inherits, its output file and
// environment, and its status, termination and reaping.
#include "platform/os_process.hpp"

#include "test_host/test_host.hpp"
#include "unit/may_chay_thu.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace {

namespace fs = std::filesystem;

os::SpawnSpec shell(const std::string& script, std::optional<fs::path> output) {
    os::SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.output_file = std::move(output);
    return spec;
}

int run(const os::SpawnSpec& spec) {
    auto child = os::spawn(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (!child) return -1;
    auto status = (*child)->wait();
    return status ? *status : -1;
}

TEST(OsSpawn, ChildInheritsOnlyTheStandardStreams) {
    testhost::TempDir dir;
    // A descriptor some library opened without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 50), 50);
    const fs::path out = dir / "out.log";
    EXPECT_EQ(run(shell("[ -e /proc/$$/fd/50 ] && echo open50 || echo closed50; "
                        "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo openL || echo closedL",
                        out)),
              0);
    ::close(50);
    ::close(leaked);
    EXPECT_EQ(thu::doc_tep(out), "closed50\nclosedL\n");
}

TEST(OsSpawn, OutputAndErrorAreAppendedToTheFile) {
    testhost::TempDir dir;
    const fs::path out = dir / "out.log";
    thu::ghi_tep(out, "before\n");
    EXPECT_EQ(run(shell("echo to-out; echo to-err >&2", out)), 0);
    EXPECT_EQ(thu::doc_tep(out), "before\nto-out\nto-err\n");

    // An output file that cannot be opened sends the output nowhere; the child runs.
    EXPECT_EQ(run(shell("echo lost; exit 4", dir / "missing" / "out.log")), 4);
}

TEST(OsSpawn, EnvironmentIsTheParentsPlusTheExtrasInOrder) {
    testhost::TempDir dir;
    const fs::path out = dir / "env.txt";
    ::setenv("VO_THU_CU", "old", 1);
    // env(1) itself, not a shell, which would rebuild the environment in its own order.
    os::SpawnSpec spec;
    spec.program = "/usr/bin/env";
    spec.output_file = out;
    spec.extra_env = {{"VO_THU_B", "2"}, {"VO_THU_CU", "new"}, {"VO_THU_A", "1=x"}};
    EXPECT_EQ(run(spec), 0);
    ::unsetenv("VO_THU_CU");

    std::vector<std::string> lines;
    std::istringstream in(thu::doc_tep(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Our three come last, in order; the old value is gone.
    std::vector<std::string> ours;
    for (const auto& line : lines)
        if (line.starts_with("VO_THU_")) ours.push_back(line);
    EXPECT_EQ(ours, (std::vector<std::string>{"VO_THU_B=2", "VO_THU_CU=new", "VO_THU_A=1=x"}));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector(lines.end() - 3, lines.end()), ours);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PATH=" + std::string(::getenv("PATH"))), lines.end());
}

TEST(OsSpawn, RefusesWhatCannotCrossTheCBoundary) {
    auto spec = shell("true", std::nullopt);
    spec.extra_env = {{"QL_NUT", std::string("a\0b", 3)}};
    auto child = os::spawn(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, EINVAL);
    EXPECT_EQ(child.error().message, "the value of the environment variable QL_NUT holds a NUL character");

    spec.extra_env = {{"A=B", "1"}};
    EXPECT_FALSE(os::spawn(spec));

    os::SpawnSpec missing;
    missing.program = "/no/such/program";
    auto absent = os::spawn(missing);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().not_found());
}

TEST(OsSpawn, StatusTerminateAndWait) {
    os::SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"100"};
    auto child = os::spawn(spec);
    ASSERT_TRUE(child);
    auto& p = **child;
    EXPECT_GT(p.pid(), 0);
    EXPECT_EQ(p.try_wait(), std::nullopt);
    ASSERT_TRUE(p.terminate());
    auto status = p.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGKILL);
    // Reaped once; later questions keep the answer and never signal a reused pid.
    EXPECT_EQ(p.try_wait(), 128 + SIGKILL);
    EXPECT_TRUE(p.terminate());

    auto quick = os::spawn(shell("exit 7", std::nullopt));
    ASSERT_TRUE(quick);
    ASSERT_TRUE(thu::cho_that([&] { return (*quick)->try_wait().has_value(); }));
    EXPECT_EQ((*quick)->try_wait(), 7);
}

}  // namespace
