#include "updater_linux.hpp"

#include "update_reply.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

extern char** environ;

namespace host::linux_host {

namespace {

namespace fs = std::filesystem;
using os::linux_os::Fd;

std::string errno_text(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// A folder of the walk, opened below `parent` (by its absolute path for the
// first step) without following a link in its own place.
Result<Fd> open_folder(int parent, const char* name, const std::string& shown) {
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int code = errno;
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(shown + ": a link, not a folder");
    return std::unexpected(errno_text(shown, code));
}

// Whether `gid` is the private group of the account `uid`: its primary group,
// with no other account in it (none listed as a member, none with it as its own
// primary group). Only then can a folder writable by that group be written by
// this account alone.
bool private_group_of(uid_t uid, gid_t gid) {
    std::vector<char> buffer(64 * 1024);
    passwd user {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &user, buffer.data(), buffer.size(), &found) != 0 || !found || user.pw_gid != gid)
        return false;
    const std::string name = user.pw_name;
    std::vector<char> group_buffer(64 * 1024);
    group entry {};
    group* group_found = nullptr;
    if (::getgrgid_r(gid, &entry, group_buffer.data(), group_buffer.size(), &group_found) != 0 || !group_found)
        return false;
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (name != *member) return false;
    // Every account of the system, to a bound no real one reaches: a database
    // that cannot be gone through whole proves nothing.
    static std::mutex accounts;  // getpwent walks one list per process
    std::lock_guard lock(accounts);
    ::setpwent();
    bool alone = false;
    for (int seen = 0; seen < 1'000'000; ++seen) {
        passwd other {};
        passwd* next = nullptr;
        const int error = ::getpwent_r(&other, buffer.data(), buffer.size(), &next);
        if (error == ENOENT || (error == 0 && !next)) {
            alone = true;
            break;
        }
        if (error != 0) break;
        if (other.pw_gid == gid && other.pw_uid != uid) break;
    }
    ::endpwent();
    return alone;
}

// The first folder of a way is judged as it is reached (a link to it is the
// user's own business): it may be shared (a root-owned sticky folder, as /tmp
// is), but nobody else may be able to rename or replace what this user keeps
// in it. A group may write it only when the group is this user's private one.
Status check_first_folder(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(shown, errno));
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return std::unexpected(shown + ": belongs to another account");
    if ((st.st_mode & S_ISVTX) != 0) return {};
    if ((st.st_mode & S_IWOTH) != 0) return std::unexpected(shown + ": others may write it");
    if ((st.st_mode & S_IWGRP) != 0 && !private_group_of(::geteuid(), st.st_gid))
        return std::unexpected(shown + ": other members of its group may write it");
    return {};
}

// Opens (making it first when missing) the folder `name` under `parent`: a
// real folder, not a link, owned by this user, made 0700.
Result<Fd> open_private_folder(int parent, const char* name, const std::string& shown) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(shown, errno));
    auto fd = open_folder(parent, name, shown);
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_text(shown, errno));
    if (st.st_uid != ::geteuid()) return std::unexpected(shown + ": not this user's folder");
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd->get(), 0700) != 0) return std::unexpected(errno_text(shown, errno));
    return fd;
}

// A path without a final separator (with one, opening its last part without
// following a link would follow one after all).
fs::path without_final_separator(fs::path path) {
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// The cache home's path.
Result<fs::path> cache_home(const os::Environment& env) {
    if (auto value = env.get("XDG_CACHE_HOME"); value && !value->empty() && value->front() == '/')
        return without_final_separator(*value);
    if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/')
        return without_final_separator(fs::path(*home) / ".cache");
    return std::unexpected(std::string("no cache folder"));
}

// Makes the folders of `path` that are missing, each 0700 (what the program
// makes is its user's alone); what exists is left as it is, for the walk to judge.
void make_missing_folders(const fs::path& path) {
    fs::path at;
    for (const auto& part : path) {
        at /= part;
        (void)::mkdir(at.c_str(), 0700);
    }
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(errno_text("installer", n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Removes, through the folder's descriptor, the partial installers an install
// that was killed before its rename left (each up to the package cap): regular
// files of the writer's own names only.
void remove_partial_installers(int folder) {
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    std::vector<std::string> partial;
    while (const dirent* entry = ::readdir(dir)) {
        if (update::is_partial_installer_name(entry->d_name, "")) partial.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const auto& name : partial) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(folder, name.c_str(), 0);
    }
}

// Writes `bytes` as a fresh file in `folder`, renamed to "installer", and
// answers a descriptor for reading of that same file: what gets started.
Result<Fd> write_installer(int folder, std::string_view bytes) {
    const std::string name = update::new_partial_installer_name("");
    const char* temp = name.c_str();
    Fd out(::openat(folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.valid()) return std::unexpected(errno_text("installer", errno));
    auto fail = [&](std::string text) -> Result<Fd> {
        ::unlinkat(folder, temp, 0);
        return std::unexpected(std::move(text));
    };
    if (auto written = write_all(out.get(), bytes); !written) return fail(written.error());
    if (::fchmod(out.get(), 0700) != 0 || ::fsync(out.get()) != 0) return fail(errno_text("installer", errno));
    // A second descriptor, for reading: a program cannot start while a
    // descriptor writes it. The name lies in a folder only this user may
    // change, and the file is checked to be the one written.
    Fd in(::openat(folder, temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return fail(errno_text("installer", errno));
    struct stat written {};
    struct stat opened {};
    if (::fstat(out.get(), &written) != 0 || ::fstat(in.get(), &opened) != 0 || written.st_dev != opened.st_dev ||
        written.st_ino != opened.st_ino)
        return fail("installer: not the file written");
    out = Fd();
    // rename(2) replaces whatever is named "installer", a link included, without following it.
    if (::renameat(folder, temp, folder, "installer") != 0) return fail(errno_text("installer", errno));
    return in;
}

// `fd` renumbered to 10 or more (close-on-exec), so that the child's moves
// onto 0 to 4 never overwrite one another; the old number is closed.
Result<Fd> moved_high(Fd fd, const char* what) {
    if (!fd.valid()) return std::unexpected(errno_text(what, errno));
    Fd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
    if (!high.valid()) return std::unexpected(errno_text(what, errno));
    return high;
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void exec_installer(int file, int null, int report, bool script, char* const argv[], int max_fd) {
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        (void)::sigaction(s, &dfl, nullptr);
    }
    (void)::setsid();
    const bool moved = ::dup2(null, 0) == 0 && ::dup2(null, 1) == 1 && ::dup2(null, 2) == 2 && ::dup2(file, 3) == 3 &&
                       ::dup2(report, 4) == 4 && ::fcntl(4, F_SETFD, FD_CLOEXEC) == 0 &&
                       (script || ::fcntl(3, F_SETFD, FD_CLOEXEC) == 0);
    int code = errno;
    if (moved) {
        if (::close_range(5, ~0U, 0) != 0)
            for (int fd = 5; fd < max_fd; ++fd) (void)::close(fd);
        sigset_t none;
        sigemptyset(&none);
        (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A file just written may still be open for writing in a child that
        // another thread forked meanwhile, until that child's own exec.
        for (int attempt = 0; attempt < 5; ++attempt) {
            ::fexecve(3, argv, environ);
            code = errno;
            if (code != ETXTBSY) break;
            const struct timespec pause{0, 20'000'000};
            (void)::nanosleep(&pause, nullptr);
        }
    }
    (void)!::write(moved ? 4 : report, &code, sizeof code);
    ::_exit(127);
}

// Starts the file open as `file` and answers once it runs (its exec done) or
// cannot start (the child's errno, through a pipe that the exec closes).
Status spawn_installer(int file, bool script, const std::string& argv0, const fs::path& executable) {
    auto null = moved_high(Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)), "/dev/null");
    if (!null) return std::unexpected(null.error());
    auto file_fd = moved_high(Fd(::fcntl(file, F_DUPFD_CLOEXEC, 0)), "installer");
    if (!file_fd) return std::unexpected(file_fd.error());
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno_text("the installer cannot start", errno));
    auto reader = moved_high(Fd(ends[0]), "pipe");
    auto writer = moved_high(Fd(ends[1]), "pipe");
    if (!reader || !writer) return std::unexpected(reader ? writer.error() : reader.error());

    std::string arg0 = argv0;
    std::string quiet = "--quiet";
    std::string relaunch = "--relaunch=" + executable.string();
    char* argv[] = {arg0.data(), quiet.data(), relaunch.data(), nullptr};
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    // No handler of this process may run in the child before it has reset them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) exec_installer(file_fd->get(), null->get(), writer->get(), script, argv, max_fd);
    const int fork_code = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return std::unexpected(errno_text("the installer cannot start", fork_code));

    // Every copy of the pipe's writing end but the child's is closed now.
    *writer = Fd();
    int code = 0;
    ssize_t got = 0;
    do {
        got = ::read(reader->get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return {};  // the exec closed the pipe: the installer runs
    if (got != sizeof code) return std::unexpected(errno_text("the installer's start is unknown", got < 0 ? errno : EIO));
    // The child reported why it could not start, and ends.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text("the installer cannot start", code));
}

std::filesystem::path running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

class UpdaterPlugin final : public host::Facility {
public:
    explicit UpdaterPlugin(Json settings) : settings_(std::move(settings)) {}
    std::string_view name() const override { return "updater"; }
    Status init(App& app) override {
        init_curl();
        app.manage<host::UpdaterFacility>(make_linux_updater(settings_, program_updater_context(app)));
        return {};
    }

private:
    Json settings_;
};

}  // namespace

UpdaterContext program_updater_context(const host::App& app) {
    UpdaterContext context;
    context.running_version = app.context().version;
    context.identifier = app.context().identifier;
#ifdef VO_TEST_TLS_CERT
    // Test builds only, as for the web view: the stand-in origin's
    // throwaway certificate is trusted for the maker's host alone.
    context.extra_trust_host = update::url_host(app.context().maker_origin);
    context.extra_trust_cert = VO_TEST_TLS_CERT;
#endif
    return context;
}

std::shared_ptr<host::UpdaterFacility> make_linux_updater(Json settings, UpdaterContext context) {
    update::UpdaterSystem system;
    system.https_get = &https_get;
    system.start_installer = [](std::string_view package, const std::string& identifier) -> Status {
        return install_package(os::process_environment(), identifier, package, running_executable());
    };
    return update::make_updater(std::move(settings), std::move(context), std::move(system));
}

std::unique_ptr<host::Facility> make_updater_facility(const Json& settings) {
    return std::make_unique<UpdaterPlugin>(settings);
}

Result<std::vector<UpdateWay>> update_ways(const os::Environment& env, const std::string& identifier) {
    if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string::npos)
        return std::unexpected(std::string("the application identifier cannot name a folder"));
    std::vector<UpdateWay> ways;
    if (auto cache = cache_home(env)) ways.push_back({*cache, {identifier, "update"}, true});
    if (auto roaming = os::roaming_data_folder(env))
        ways.push_back({without_final_separator(*roaming / identifier), {"update"}, false});
    if (auto runtime = os::runtime_folder(env))
        ways.push_back({without_final_separator(*runtime), {identifier, "update"}, false});
    return ways;
}

Result<UpdateFolder> open_update_folder(const UpdateWay& way) {
    if (way.make_first) {
        struct stat st {};
        if (::lstat(way.first.c_str(), &st) != 0 && errno == ENOENT) make_missing_folders(way.first);
    }
    // The first folder is reached as its path leads, links and all, and judged
    // by what was opened; below it no link is followed.
    Fd folder(::open(way.first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(errno_text(way.first.string(), errno));
    if (auto checked = check_first_folder(folder.get(), way.first.string()); !checked)
        return std::unexpected(checked.error());
    fs::path path = way.first;
    for (const auto& name : way.below) {
        path /= name;
        auto below = open_private_folder(folder.get(), name.c_str(), path.string());
        if (!below) return std::unexpected(below.error());
        folder = std::move(*below);
    }
    return UpdateFolder{std::move(folder), path};
}

Result<UpdateFolder> open_update_folder(const os::Environment& env, const std::string& identifier) {
    auto ways = update_ways(env, identifier);
    if (!ways) return std::unexpected(ways.error());
    std::string refused;
    for (const auto& way : *ways) {
        auto folder = open_update_folder(way);
        if (folder) return folder;
        refused += (refused.empty() ? "" : "; ") + folder.error();
    }
    return std::unexpected(refused.empty() ? std::string("no cache folder") : refused);
}

Status start_installer(const UpdateFolder& folder, std::string_view bytes, const std::filesystem::path& executable) {
    if (executable.empty()) return std::unexpected(std::string("the running executable's path is unknown"));
    // What killed installs left goes before a new file is written.
    remove_partial_installers(folder.fd.get());
    auto file = write_installer(folder.fd.get(), bytes);
    if (!file) return std::unexpected(file.error());
    // A script's interpreter reads it from /dev/fd/3: that one descriptor stays open for it.
    return spawn_installer(file->get(), bytes.starts_with("#!"), (folder.path / "installer").string(), executable);
}

Status install_package(const os::Environment& env, const std::string& identifier, std::string_view bytes,
                       const std::filesystem::path& executable) {
    auto folder = open_update_folder(env, identifier);
    if (!folder) return std::unexpected(folder.error());
    return start_installer(*folder, bytes, executable);
}

}  // namespace host::linux_host
