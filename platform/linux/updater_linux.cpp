#include "updater_linux.hpp"

#include "update_reply.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace host::linux_host {

namespace {

std::string errno_text(const std::string& what, int code) { return what + ": " + std::strerror(code); }

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens (making it first when missing) the folder `name` under `parent`: a
// real folder, not a link, owned by this user, mode 0700.
Result<int> open_private_folder(int parent, const char* name) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(name, errno));
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(name, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(std::string(name) + ": not this user's folder");
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(errno_text(name, code));
    }
    return fd;
}

Result<int> open_update_folder(const os::Environment& env, const std::string& identifier, std::filesystem::path* path) {
    if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string::npos)
        return std::unexpected(std::string("the application identifier cannot name a folder"));
    std::filesystem::path cache;
    if (auto value = env.get("XDG_CACHE_HOME"); value && !value->empty() && value->front() == '/') {
        cache = *value;
    } else if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') {
        cache = std::filesystem::path(*home) / ".cache";
    } else {
        return std::unexpected(std::string("no cache folder"));
    }
    if (auto made = os::create_directories(cache); !made) return std::unexpected(made.error().text());
    Fd root(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return std::unexpected(errno_text(cache.string(), errno));
    auto app = open_private_folder(root.fd, identifier.c_str());
    if (!app) return std::unexpected(app.error());
    Fd app_fd(*app);
    auto update = open_private_folder(app_fd.fd, "update");
    if (update && path) *path = cache / identifier / "update";
    return update;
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

Status write_installer(int folder, std::string_view bytes) {
    unsigned char random[8];
    os::random_bytes(random, sizeof random);
    char temp[32];
    std::snprintf(temp, sizeof temp, ".installer-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                  random[3], random[4], random[5], random[6], random[7]);
    Fd file(::openat(folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (file.fd < 0) return std::unexpected(errno_text("installer", errno));
    Status written = write_all(file.fd, bytes);
    if (written && ::fchmod(file.fd, 0700) != 0) written = std::unexpected(errno_text("installer", errno));
    if (written && ::fsync(file.fd) != 0) written = std::unexpected(errno_text("installer", errno));
    if (written && ::close(std::exchange(file.fd, -1)) != 0) written = std::unexpected(errno_text("installer", errno));
    // rename(2) replaces whatever is named "installer", a link included, without following it.
    if (written && ::renameat(folder, temp, folder, "installer") != 0)
        written = std::unexpected(errno_text("installer", errno));
    if (!written) ::unlinkat(folder, temp, 0);
    return written;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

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
        UpdaterContext context;
        context.running_version = app.context().version;
        context.identifier = app.context().identifier;
#ifdef VO_TEST_TLS_CERT
        // Test builds only, as for the web view: the stand-in origin's
        // throwaway certificate is trusted for the maker's host alone.
        context.extra_trust_host = update::url_host(app.context().maker_origin);
        context.extra_trust_cert = VO_TEST_TLS_CERT;
#endif
        app.manage<host::UpdaterFacility>(make_linux_updater(settings_, std::move(context)));
        return {};
    }

private:
    Json settings_;
};

}  // namespace

std::shared_ptr<host::UpdaterFacility> make_linux_updater(Json settings, UpdaterContext context) {
    update::UpdaterSystem system;
    system.https_get = &https_get;
    system.start_installer = [](std::string_view package, const std::string& identifier) -> Status {
        std::filesystem::path folder;
        auto fd = open_update_folder(os::process_environment(), identifier, &folder);
        if (!fd) return std::unexpected(fd.error());
        ::close(*fd);
        return start_installer(folder, package, running_executable());
    };
    return update::make_updater(std::move(settings), std::move(context), std::move(system));
}

std::unique_ptr<host::Facility> make_updater_facility(const Json& settings) {
    return std::make_unique<UpdaterPlugin>(settings);
}

Result<std::filesystem::path> private_update_folder(const os::Environment& env, const std::string& identifier) {
    std::filesystem::path path;
    auto fd = open_update_folder(env, identifier, &path);
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    return path;
}

Status start_installer(const std::filesystem::path& folder, std::string_view bytes,
                       const std::filesystem::path& executable) {
    if (executable.empty()) return std::unexpected(std::string("the running executable's path is unknown"));
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return std::unexpected(errno_text(folder.string(), errno));
    if (auto written = write_installer(dir.fd, bytes); !written) return written;

    const std::string program = (folder / "installer").string();
    const std::string relaunch = "--relaunch=" + executable.string();
    char quiet[] = "--quiet";
    std::string program_arg = program;
    std::string relaunch_arg = relaunch;
    char* argv[] = {program_arg.data(), quiet, relaunch_arg.data(), nullptr};

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    // Nothing of this process (its single-instance guard above all) is handed on.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr,
                             static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    pid_t pid = 0;
    int code = 0;
    // A file just written may still be open for writing in a child that
    // another thread forked meanwhile: that passes.
    for (int attempt = 0; attempt < 5; ++attempt) {
        code = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
        if (code != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (code != 0) return std::unexpected(errno_text("the installer cannot start", code));
    return {};
}

}  // namespace host::linux_host
