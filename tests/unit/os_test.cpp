// Operating-system services under bad conditions: the one file reader (never
// blocks, regular files only, a size cap) and the executable's folder without /proc.
#include "platform/os.hpp"
#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the read on a thread and gives up after `han`: a reader that blocks
// fails the test instead of hanging the suite.
os::Result<std::string> doc_co_han(const fs::path& duong, std::size_t gioi_han = os::kReadLimit,
                                   std::chrono::seconds han = std::chrono::seconds(10)) {
    auto ket_qua = std::async(std::launch::async, [=] { return os::read_file(duong, gioi_han); });
    if (ket_qua.wait_for(han) != std::future_status::ready) {
        ADD_FAILURE() << "read_file blocked on " << duong;
        std::abort();  // the reader thread cannot be freed; end here rather than hang
    }
    return ket_qua.get();
}

TEST(ReadFile, ReadsARegularFileAlsoThroughASymlink) {
    testhost::TempDir thu_muc;
    testhost::ghi_tep(thu_muc / "a", std::string("x\0y", 3));
    fs::create_symlink(thu_muc / "a", thu_muc / "lien-ket");
    EXPECT_EQ(doc_co_han(thu_muc / "a").value(), std::string("x\0y", 3));
    EXPECT_EQ(doc_co_han(thu_muc / "lien-ket").value(), std::string("x\0y", 3));
    EXPECT_EQ(doc_co_han(thu_muc / "rong-khong").error().not_found(), true);
    testhost::ghi_tep(thu_muc / "trong", "");
    EXPECT_EQ(doc_co_han(thu_muc / "trong").value(), "");
}

TEST(ReadFile, AnythingButARegularFileIsUnreadableAtOnce) {
    testhost::TempDir thu_muc;
    // A FIFO without a writer: a blocking open would wait forever.
    ASSERT_EQ(::mkfifo((thu_muc / "fifo").c_str(), 0600), 0);
    fs::create_symlink(thu_muc / "fifo", thu_muc / "lien-ket-fifo");
    // A device that never ends: without a check it reads until memory runs out.
    fs::create_symlink("/dev/zero", thu_muc / "zero");
    fs::create_directories(thu_muc / "thu-muc");
    struct Ca {
        const char* ten;
        int loi;
    };
    for (const Ca ca : {Ca{"fifo", EINVAL}, Ca{"lien-ket-fifo", EINVAL}, Ca{"zero", EINVAL}, Ca{"thu-muc", EISDIR}}) {
        const auto doc = doc_co_han(thu_muc / ca.ten);
        ASSERT_FALSE(doc.has_value()) << ca.ten;
        EXPECT_EQ(doc.error().code, ca.loi) << ca.ten;
        EXPECT_FALSE(doc.error().not_found()) << ca.ten;  // "there but unreadable": writers keep away
    }
}

TEST(ReadFile, SizeIsCappedAtTheLimitGiven) {
    testhost::TempDir thu_muc;
    testhost::ghi_tep(thu_muc / "dung", std::string(os::kReadLimit, 'a'));
    testhost::ghi_tep(thu_muc / "thua", std::string(os::kReadLimit + 1, 'a'));
    EXPECT_EQ(doc_co_han(thu_muc / "dung").value().size(), os::kReadLimit);
    EXPECT_EQ(doc_co_han(thu_muc / "thua").error().code, EFBIG);
    // A limit of the caller's own.
    EXPECT_EQ(doc_co_han(thu_muc / "thua", os::kReadLimit + 1).value().size(), os::kReadLimit + 1);
    EXPECT_EQ(doc_co_han(thu_muc / "dung", 10).error().code, EFBIG);
    EXPECT_EQ(doc_co_han(thu_muc / "dung", 0).error().code, EFBIG);
}

TEST(ExecutableFolder, IsTheProgramsFolderAndAnErrorWithoutProc) {
    EXPECT_EQ(os::executable_folder().value(), fs::read_symlink("/proc/self/exe").parent_path());

    // In a child with a mount namespace of its own, /proc is covered by an
    // empty folder: the answer must be an error, not the working folder.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        char outcome = 's';  // skipped: no right to make a mount namespace here
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0) {
            (void)::chdir("/tmp");
            const auto folder = os::executable_folder();
            outcome = folder ? 'f' : (folder.error().not_found() ? 'e' : 'o');
        }
        (void)!::write(pipe_fds[1], &outcome, 1);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char outcome = 0;
    ASSERT_EQ(::read(pipe_fds[0], &outcome, 1), 1);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (outcome == 's') GTEST_SKIP() << "cannot hide /proc here (no mount namespace)";
    EXPECT_EQ(outcome, 'e') << "f: a folder was given; o: an error other than not found";
}

}  // namespace
