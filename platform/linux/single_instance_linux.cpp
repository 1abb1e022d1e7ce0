#include "single_instance_linux.hpp"


#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

namespace host::linux_host {

namespace fs = std::filesystem;

namespace {

// Any argument list a program can be started with must fit: Linux lets the
// arguments and the environment of a new program take at most 6 MiB
// together (three quarters of the 8 MiB stack limit), plus a working folder
// of at most PATH_MAX.
constexpr std::size_t kMaxMessage = std::size_t{8} << 20;
constexpr std::string_view kAck = "ok";
constexpr auto kClientWait = std::chrono::seconds(2);
// The running instance gives one launch message this long in all, so a
// client that stalls or drips cannot hold the listener.
constexpr auto kMessageWait = std::chrono::seconds(5);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool fill_address(const fs::path& socket, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = socket.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == ::getuid();
}

void set_timeouts(int fd, std::chrono::milliseconds wait) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer shuts its side, at most `limit` bytes, before
// `deadline`.
std::optional<std::string> read_all(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    std::string out;
    std::vector<char> buffer(65536);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::nullopt;
        if (ready == 0) continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer.data(), static_cast<std::size_t>(n));
        if (out.size() > limit) return std::nullopt;
    }
}

// A folder of this user alone.
Status own_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir"));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(errno_text("lstat"));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return std::unexpected("the folder " + folder.string() + " is not this user's own");
    return {};
}

}  // namespace

Result<InstancePaths> instance_paths(const os::Environment& env, const std::string& identifier) {
    fs::path folder;
    if (auto runtime = os::runtime_folder(env)) {
        folder = *runtime;
    } else {
        folder = fs::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
        if (auto ok = own_private_folder(folder); !ok) return std::unexpected(ok.error());
    }
    return InstancePaths{folder / (identifier + ".lock"), folder / (identifier + ".sock")};
}

// ------------------------------------------------------------------ the running instance

namespace {

// Removes the socket an ended instance of this user left behind: the lock says
// nobody of ours listens there any more, and a connection is refused. Anything
// else at the path (a folder, a file, a link, another user's socket, a socket
// someone listens on) is not ours to remove; binding then fails.
void remove_stale_socket(const fs::path& socket, const sockaddr_un& address) {
    struct stat info {};
    if (::lstat(socket.c_str(), &info) != 0) return;
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) return;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return;
    const bool refused =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(probe);
    if (refused) (void)::unlink(socket.c_str());
}

}  // namespace

InstanceGuard::InstanceGuard(InstancePaths paths, int lock_fd, std::string not_listening)
    : paths_(std::move(paths)), lock_fd_(lock_fd), not_listening_(std::move(not_listening)) {}

Result<std::shared_ptr<InstanceGuard>> InstanceGuard::acquire(const InstancePaths& paths) {
    const int lock_fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(errno_text("open the lock file"));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock_fd);
        if (error == EWOULDBLOCK) return std::shared_ptr<InstanceGuard>();
        errno = error;
        return std::unexpected(errno_text("flock"));
    }

    // From here on the lock is kept, whether or not the socket can be
    // listened on: let go, it would make the next launch a second instance
    // (a second engine on the same data folder) instead of a launch that
    // cannot reach this one.
    sockaddr_un address{};
    if (!fill_address(paths.socket, address))
        return std::shared_ptr<InstanceGuard>(
            new InstanceGuard(paths, lock_fd, "the socket path is too long: " + paths.socket.string()));
    remove_stale_socket(paths.socket, address);
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t old_mask = ::umask(077);
    const bool bound = listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(listen_fd, 8) != 0) {
        const char* what = listen_fd < 0 ? "make the instance socket"
                           : bound       ? "listen on the instance socket"
                                         : "bind the instance socket";
        auto error = errno_text(what);
        if (listen_fd >= 0) ::close(listen_fd);
        if (bound) (void)::unlink(paths.socket.c_str());
        return std::shared_ptr<InstanceGuard>(new InstanceGuard(paths, lock_fd, std::move(error)));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        auto error = errno_text("pipe");
        ::close(listen_fd);
        (void)::unlink(paths.socket.c_str());
        return std::shared_ptr<InstanceGuard>(new InstanceGuard(paths, lock_fd, std::move(error)));
    }
    auto guard = std::shared_ptr<InstanceGuard>(new InstanceGuard(paths, lock_fd, {}));
    guard->listen_fd_ = listen_fd;
    guard->wake_read_ = wake[0];
    guard->wake_write_ = wake[1];
    return guard;
}

InstanceGuard::~InstanceGuard() { release(); }

Status InstanceGuard::listen(LaunchHandler on_launch) {
    std::lock_guard lock(mutex_);
    if (released_) return std::unexpected(std::string("the guard was released"));
    if (listen_fd_ < 0) return std::unexpected(not_listening_);
    if (thread_.joinable()) return std::unexpected(std::string("already listening"));
    on_launch_ = std::move(on_launch);
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the instance listener: ") + e.what());
    }
    return {};
}

void InstanceGuard::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        ::close(client);
    }
}

void InstanceGuard::answer(int client) {
    if (!same_user(client)) return;
    set_timeouts(client, kClientWait);
    auto bytes = read_all(client, kMaxMessage, std::chrono::steady_clock::now() + kMessageWait);
    auto launch = bytes ? decode_launch(*bytes) : std::nullopt;
    if (launch) (void)send_all(client, kAck);
    // A launch of this user whose message did not come through whole (too
    // long, cut off, too slow) is still a launch: the user asked for the
    // program and gets its window, with an empty argument list.
    if (!launch) launch.emplace();
    if (on_launch_) on_launch_(std::move(launch->first), std::move(launch->second));
}

void InstanceGuard::release() {
    std::thread listener;
    {
        std::lock_guard lock(mutex_);
        if (released_) return;
        released_ = true;
        listener = std::move(thread_);
    }
    if (listen_fd_ >= 0) {
        const char wake = 1;
        (void)!::write(wake_write_, &wake, 1);
        if (listener.joinable()) {
            if (listener.get_id() == std::this_thread::get_id()) {
                listener.detach();
            } else {
                listener.join();
            }
        }
        // The socket goes before the lock: the next holder of the lock binds
        // anew. Only a socket this guard bound is removed.
        (void)::unlink(paths_.socket.c_str());
        ::close(listen_fd_);
        ::close(wake_read_);
        ::close(wake_write_);
    }
    ::close(lock_fd_);
}

// ------------------------------------------------------------------ the second launch

Status hand_over(const fs::path& socket, const std::vector<std::string>& args, const std::string& cwd,
                 std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    if (!fill_address(socket, address)) return std::unexpected("the socket path is too long: " + socket.string());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string message = encode_launch(args, cwd);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(errno_text("socket"));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (!same_user(fd)) {
                ::close(fd);
                return std::unexpected(std::string("the instance socket belongs to another user"));
            }
            set_timeouts(fd, kClientWait);
            const bool sent = send_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
            auto ack = sent ? read_all(fd, 16, std::chrono::steady_clock::now() + kClientWait) : std::nullopt;
            ::close(fd);
            if (ack && *ack == kAck) return {};
            return std::unexpected(std::string("the running instance did not take the launch"));
        }
        const int error = errno;
        ::close(fd);
        if ((error != ECONNREFUSED && error != ENOENT) || std::chrono::steady_clock::now() >= deadline) {
            errno = error;
            return std::unexpected(errno_text("connect to the running instance"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// ------------------------------------------------------------------ the facility

namespace {

class SingleInstanceFacility final : public host::Facility {
public:
    explicit SingleInstanceFacility(SecondLaunchHandler on_second_launch)
        : on_second_launch_(std::move(on_second_launch)) {}

    std::string_view name() const override { return "single-instance"; }

    Status init(App& app) override {
        auto paths = instance_paths(os::process_environment(), app.context().identifier);
        // Without a place for the guard the program runs unguarded rather than
        // not at all.
        if (!paths) return {};
        auto guard = InstanceGuard::acquire(*paths);
        if (!guard) return {};
        if (!*guard) {
            std::error_code ec;
            const auto cwd = fs::current_path(ec);
            auto handed =
                hand_over(paths->socket, app.args(), ec ? std::string() : cwd.string(), std::chrono::seconds(2));
            // Still a second launch: it ends, and says why its arguments went nowhere.
            if (!handed) report_launch_not_handed_over(handed.error());
            std::fflush(nullptr);
            std::_Exit(0);
        }
        // A guard that cannot listen still holds the lock: the program runs
        // alone, and later launches end without reaching it.
        if (!(*guard)->not_listening().empty()) {
            report_launches_not_heard((*guard)->not_listening());
        } else if (auto ok = (*guard)->listen(launch_on_main_thread(app, on_second_launch_)); !ok) {
            return std::unexpected(ok.error());
        }
        app.manage<host::SingleInstance>(*guard);
        return {};
    }

private:
    SecondLaunchHandler on_second_launch_;
};

}  // namespace

std::unique_ptr<host::Facility> make_single_instance_facility(SecondLaunchHandler on_second_launch) {
    return std::make_unique<SingleInstanceFacility>(std::move(on_second_launch));
}

}  // namespace host::linux_host
