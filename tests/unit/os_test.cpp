// Operating-system services under bad conditions: the one file reader (never
// blocks, regular files only, a size cap) and the executable's folder without /proc.
#include "platform/os.hpp"
#include "platform/os_crypto.hpp"
#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs `viec` on a thread and gives up after `han`: a reader that blocks fails
// the test instead of hanging the suite.
template <typename Viec>
auto trong_han(const char* ten, const fs::path& duong, Viec viec, std::chrono::seconds han = std::chrono::seconds(10)) {
    auto ket_qua = std::async(std::launch::async, std::move(viec));
    if (ket_qua.wait_for(han) != std::future_status::ready) {
        ADD_FAILURE() << ten << " blocked on " << duong;
        std::abort();  // the reader thread cannot be freed; end here rather than hang
    }
    return ket_qua.get();
}

os::Result<std::string> doc_co_han(const fs::path& duong, std::size_t gioi_han = os::kReadLimit) {
    return trong_han("read_file", duong, [=] { return os::read_file(duong, gioi_han); });
}

os::Result<std::string> bam_co_han(const fs::path& duong) {
    return trong_han("sha256_file_hex", duong, [=] { return os::sha256_file_hex(duong); });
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

// The readers of the OS layer: the file reader, the reader at offsets and the
// runtime's checksum (which has no size cap, so /dev/zero would be hashed
// without end).
TEST(ReadFile, AnythingButARegularFileIsUnreadableAtOnce) {
    testhost::TempDir thu_muc;
    // A FIFO without a writer: a blocking open would wait forever.
    ASSERT_EQ(::mkfifo((thu_muc / "fifo").c_str(), 0600), 0);
    fs::create_symlink(thu_muc / "fifo", thu_muc / "lien-ket-fifo");
    // A device that never ends: without a check it reads until memory runs out.
    fs::create_symlink("/dev/zero", thu_muc / "zero");
    fs::create_directories(thu_muc / "thu-muc");
    struct Ca {
        fs::path duong;
        int loi;
    };
    for (const Ca& ca : {Ca{thu_muc / "fifo", EINVAL}, Ca{thu_muc / "lien-ket-fifo", EINVAL},
                         Ca{thu_muc / "zero", EINVAL}, Ca{"/dev/zero", EINVAL}, Ca{"/dev/null", EINVAL},
                         Ca{thu_muc / "thu-muc", EISDIR}}) {
        SCOPED_TRACE(ca.duong);
        const auto doc = doc_co_han(ca.duong);
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error().code, ca.loi);
        EXPECT_FALSE(doc.error().not_found());  // "there but unreadable": writers keep away
        const auto bam = bam_co_han(ca.duong);
        ASSERT_FALSE(bam.has_value()) << *bam;
        EXPECT_EQ(bam.error().code, ca.loi);
        const auto mo = trong_han("open_file_reader", ca.duong, [=] { return os::open_file_reader(ca.duong); });
        ASSERT_FALSE(mo.has_value());
        EXPECT_EQ(mo.error().code, ca.loi);
    }
}

// A file held open is read at any offset, and stays the file that was opened
// when its name is given to another one.
TEST(FileReader, ReadsTheFileItOpenedAtAnyOffset) {
    testhost::TempDir thu_muc;
    const fs::path tep = thu_muc / "vo.log";
    testhost::ghi_tep(tep, "0123456789");
    auto doc = os::open_file_reader(tep);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(os::write_file_atomic(tep, "khac"));
    EXPECT_EQ((*doc)->size(), 10u);
    struct Ca {
        std::uint64_t tu;
        std::size_t so;
        std::string ra;
    };
    std::string dem = "left over";
    for (const Ca& ca : {Ca{0, 10, "0123456789"}, Ca{3, 4, "3456"}, Ca{8, 5, "89"}, Ca{10, 1, ""}, Ca{99, 3, ""},
                         Ca{4, 0, ""}}) {
        ASSERT_TRUE((*doc)->read_at(ca.tu, ca.so, dem));
        EXPECT_EQ(dem, ca.ra) << ca.tu << "+" << ca.so;
    }
    EXPECT_TRUE(os::open_file_reader(thu_muc / "khong-co").error().not_found());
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

// The writer's temporary names in a folder every account may write (a shared
// Downloads folder, 0777 and not sticky): another account (this user where the
// test cannot act as one) plants a link to the user's private notes, a FIFO
// and a link to a device at the very names the writer takes first. None is
// opened: the notes stay as they were, nothing blocks, what was planted stays,
// and the file is written whole under the next name.
TEST(WriteFileAtomic, NamesPlantedByAnotherAccountAreNeverOpened) {
    testhost::TempDir chung;
    ::chmod(chung.path().c_str(), 0777);
    testhost::TempDir rieng;
    testhost::ghi_tep(rieng / "ghi-chu", "ghi chu cua toi");
    ::chmod((rieng / "ghi-chu").c_str(), 0600);
    const fs::path dich = chung / "mirovanta-chan-doan-1.txt";
    const fs::path lien_ket = os::atomic_write_temp(dich, 1);
    const fs::path fifo = os::atomic_write_temp(dich, 2);
    const fs::path thiet_bi = os::atomic_write_temp(dich, 3);

    const uid_t khac = ::geteuid() == 0 ? 65533 : ::geteuid();
    const pid_t con = ::fork();
    if (con == 0) {
        if (khac != ::geteuid() && (::setgid(khac) != 0 || ::setuid(khac) != 0)) ::_exit(3);
        const bool trong = ::symlink((rieng / "ghi-chu").c_str(), lien_ket.c_str()) == 0 &&
                           ::mkfifo(fifo.c_str(), 0666) == 0 && ::symlink("/dev/zero", thiet_bi.c_str()) == 0;
        ::_exit(trong ? 0 : 4);
    }
    int trang_thai = 0;
    ASSERT_EQ(::waitpid(con, &trang_thai, 0), con);
    ASSERT_TRUE(WIFEXITED(trang_thai) && WEXITSTATUS(trang_thai) == 0) << "planting failed";

    std::uint64_t so = 0;
    os::set_atomic_write_numbers([&so] { return ++so; });
    const auto ghi = trong_han("write_file_atomic", dich, [&] { return os::write_file_atomic(dich, "noi dung"); });
    os::set_atomic_write_numbers(nullptr);
    ASSERT_TRUE(ghi.has_value()) << ghi.error().text();
    EXPECT_EQ(so, 4u) << "each planted name passed over once";

    EXPECT_EQ(testhost::doc_tep(dich), "noi dung");
    EXPECT_EQ(testhost::doc_tep(rieng / "ghi-chu"), "ghi chu cua toi");
    EXPECT_EQ(fs::read_symlink(lien_ket), rieng / "ghi-chu");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(fs::read_symlink(thiet_bi), "/dev/zero");
    struct stat st {};
    ASSERT_EQ(::lstat(dich.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing of the writer's own is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(chung.path()), fs::directory_iterator()), 4);

    // Without the test's numbers, every file gets a name of its own that no
    // process id or count gives away.
    std::set<fs::path> ten;
    for (int i = 0; i < 64; ++i) ten.insert(os::atomic_write_temp(dich, os::next_atomic_write_number()));
    EXPECT_EQ(ten.size(), 64u);
}

// The file a chain of links names: relative links against their own folder,
// a link to a file not yet made, forty links at most (as the kernel follows).
TEST(ResolveLinks, FollowsAChainOfUpToFortyLinks) {
    testhost::TempDir thu_muc;
    fs::create_directories(thu_muc / "b");
    fs::create_symlink("b/lien-ket", thu_muc / "cau-hinh.json");
    fs::create_symlink(thu_muc / "that.json", thu_muc / "b" / "lien-ket");
    EXPECT_EQ(os::resolve_links(thu_muc / "cau-hinh.json").value(), thu_muc / "that.json");
    EXPECT_EQ(os::resolve_links(thu_muc / "b").value(), thu_muc / "b");

    for (int i = 0; i < 41; ++i) fs::create_symlink(std::to_string(i + 1), thu_muc / std::to_string(i));
    EXPECT_EQ(os::resolve_links(thu_muc / "1").value(), thu_muc / "41");
    const auto qua_dai = os::resolve_links(thu_muc / "0");
    ASSERT_FALSE(qua_dai);
    EXPECT_EQ(qua_dai.error().code, ELOOP);
}

// The engine runtime's checksum: published vectors, and a file well past the
// reader's 1 MiB cap (its value from coreutils' sha256sum), read whole.
TEST(Sha256File, HashesARegularFileWholeAlsoPastTheReadLimit) {
    testhost::TempDir thu_muc;
    struct Ca {
        const char* ten;
        std::string noi_dung;
        const char* bam;
    };
    const Ca ca[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"3 MiB and one byte of a", std::string(3 * os::kReadLimit + 1, 'a'),
         "2b98b70051781969f52a33c9cd0e8392bb7a634a92a3be4597b25e13feb41ee6"},
    };
    for (const Ca& c : ca) {
        SCOPED_TRACE(c.ten);
        testhost::ghi_tep(thu_muc / "node", c.noi_dung);
        const auto bam = bam_co_han(thu_muc / "node");
        ASSERT_TRUE(bam.has_value()) << bam.error().text();
        EXPECT_EQ(*bam, c.bam);
    }
    // Through a link, as a package folder may hold it.
    fs::create_symlink(thu_muc / "node", thu_muc / "lien-ket");
    EXPECT_EQ(bam_co_han(thu_muc / "lien-ket").value(), ca[4].bam);
    EXPECT_TRUE(bam_co_han(thu_muc / "khong-co").error().not_found());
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
