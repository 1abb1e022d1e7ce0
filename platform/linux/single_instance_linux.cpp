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

// Why `folder` cannot hold the instance socket, or nothing when it can: this
// user's own folder (not a link: the socket is bound and reached by its path),
// open to nobody else. With `make`, a missing folder is made first (0700).
std::optional<std::string> unfit_socket_folder(const fs::path& folder, bool make) {
    if (make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(folder.c_str());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return errno_text(folder.c_str());
    const std::string shown = folder.string();
    if (S_ISLNK(info.st_mode)) return shown + ": a link";
    if (!S_ISDIR(info.st_mode)) return shown + ": not a folder";
    if (info.st_uid != ::getuid()) return shown + ": another account's folder";
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return shown + ": open to other accounts (mode " + mode + ")";
    }
    return std::nullopt;
}

}  // namespace

InstancePaths instance_paths(const os::Environment& env, const std::string& identifier, const fs::path& data_folder) {
    std::error_code ec;
    const fs::path data = data_folder.is_absolute() ? data_folder : fs::absolute(data_folder, ec);
    InstancePaths paths;
    paths.lock = data / "instance.lock";
    std::vector<std::pair<fs::path, bool>> folders;  // and whether it is made when missing
    if (auto runtime = os::runtime_folder(env)) folders.emplace_back(runtime->lexically_normal(), false);
    folders.emplace_back(fs::path("/tmp") / (identifier + "-" + std::to_string(::getuid())), true);
    folders.emplace_back(data / "instance", true);
    for (const auto& [folder, make] : folders) {
        // A final separator would let the look at the folder follow a link.
        fs::path place = folder;
        if (!place.has_filename() && place.has_relative_path()) place = place.parent_path();
        if (auto why = unfit_socket_folder(place, make)) {
            paths.passed_over.push_back(std::move(*why));
            continue;
        }
        paths.socket = place / (identifier + ".sock");
        break;
    }
    return paths;
}

// ------------------------------------------------------------------ the running instance

namespace {

// What is at the socket's path when the lock has just been taken.
enum class AtSocket {
    other,          // nothing, or nothing of ours to remove: binding tells
    stale,          // a socket of this user that refuses a connection: removed
    live_instance,  // a process of this user listens there
};

// The lock says nobody of ours listens at the path any more, unless its file
// was removed under a running instance (a cleaner, a log-out that empties a
// folder): that instance still listens, and stays the running one. A socket
// an ended instance of this user left behind refuses a connection and goes.
// Anything else at the path (a folder, a file, a link, another user's socket
// or listener) is not ours to remove; binding then fails.
AtSocket look_at_socket(const fs::path& socket, const sockaddr_un& address) {
    struct stat info {};
    if (::lstat(socket.c_str(), &info) != 0) return AtSocket::other;
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) return AtSocket::other;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return AtSocket::other;
    AtSocket found = AtSocket::other;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        if (same_user(probe)) found = AtSocket::live_instance;
    } else if (errno == EAGAIN) {
        // A listener whose queue is full: ours, since the folder is this user's alone.
        found = AtSocket::live_instance;
    } else if (errno == ECONNREFUSED) {
        found = AtSocket::stale;
    }
    ::close(probe);
    if (found == AtSocket::stale) (void)::unlink(socket.c_str());
    return found;
}

}  // namespace

InstanceGuard::InstanceGuard(InstancePaths paths, int lock_fd, std::string not_listening)
    : paths_(std::move(paths)), lock_fd_(lock_fd), not_listening_(std::move(not_listening)) {}

Result<std::shared_ptr<InstanceGuard>> InstanceGuard::acquire(const InstancePaths& paths) {
    // Not through a link, and not a FIFO or device put in its place: this
    // user's own regular file, or none.
    const int lock_fd =
        ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (lock_fd < 0) return std::unexpected(errno_text(("open the lock file " + paths.lock.string()).c_str()));
    struct stat info {};
    if (::fstat(lock_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
        ::close(lock_fd);
        return std::unexpected("the lock file " + paths.lock.string() + " is not a file of this user's own");
    }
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
    auto held = [&](std::string not_listening) {
        return std::shared_ptr<InstanceGuard>(new InstanceGuard(paths, lock_fd, std::move(not_listening)));
    };
    if (paths.socket.empty()) {
        std::string why = "no folder for the instance socket";
        const char* separator = ": ";
        for (const auto& passed : paths.passed_over) {
            why += separator + passed;
            separator = "; ";
        }
        return held(std::move(why));
    }
    sockaddr_un address{};
    if (!fill_address(paths.socket, address)) return held("the socket path is too long: " + paths.socket.string());
    if (look_at_socket(paths.socket, address) == AtSocket::live_instance) {
        ::close(lock_fd);
        return std::shared_ptr<InstanceGuard>();
    }
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t old_mask = ::umask(077);
    const bool bound = listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    struct stat bound_info {};
    if (!bound || ::listen(listen_fd, 8) != 0 || ::lstat(paths.socket.c_str(), &bound_info) != 0) {
        const char* what = listen_fd < 0 ? "make the instance socket"
                           : bound       ? "listen on the instance socket"
                                         : "bind the instance socket";
        auto error = errno_text(what);
        if (listen_fd >= 0) ::close(listen_fd);
        if (bound) (void)::unlink(paths.socket.c_str());
        return held(std::move(error));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        auto error = errno_text("pipe");
        ::close(listen_fd);
        (void)::unlink(paths.socket.c_str());
        return held(std::move(error));
    }
    auto guard = held({});
    guard->listen_fd_ = listen_fd;
    guard->wake_read_ = wake[0];
    guard->wake_write_ = wake[1];
    guard->socket_dev_ = bound_info.st_dev;
    guard->socket_ino_ = bound_info.st_ino;
    return guard;
}

InstanceGuard::~InstanceGuard() { release(); }

Status InstanceGuard::listen(LaunchHandler on_launch) {
    std::lock_guard lock(mutex_);
    if (released_) return std::unexpected(std::string("the guard was released"));
    if (ending_) return std::unexpected(std::string("the instance is ending"));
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
        if (n < 0) return;
        if (fds[1].revents) {
            // Ending: launches already queued get their answer at once (none),
            // rather than waiting out their time for an acknowledgement.
            pollfd pending{listen_fd_, POLLIN, 0};
            while (::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN)) {
                const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) break;
                ::close(client);
            }
            return;
        }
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
    // Closed without a byte: a look at whether this instance listens (a
    // launch whose lock file had gone), not a launch.
    if (bytes && bytes->empty()) return;
    auto launch = bytes ? decode_launch(*bytes) : std::nullopt;
    const bool whole = launch.has_value();
    // A launch of this user whose message did not come through whole (too
    // long, cut off, too slow) is still a launch: the user asked for the
    // program and gets its window, with an empty argument list.
    if (!launch) launch.emplace();
    // Taken and acknowledged only while the instance is not ending, in one
    // step with the ending: a launch the exit would drop is left unanswered,
    // and its process waits to become the next instance.
    std::lock_guard lock(mutex_);
    if (ending_) return;
    if (on_launch_) on_launch_(std::move(launch->first), std::move(launch->second));
    if (whole) (void)send_all(client, kAck);
}

void InstanceGuard::remove_own_socket() {
    struct stat info {};
    if (::lstat(paths_.socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == socket_dev_ &&
        info.st_ino == socket_ino_)
        (void)::unlink(paths_.socket.c_str());
}

void InstanceGuard::stop_listening() {
    std::lock_guard lock(mutex_);
    if (ending_) return;
    ending_ = true;
    if (listen_fd_ < 0) return;
    // No launch reaches the path from now on; one already queued gets no
    // answer. The lock stays until the process ends.
    remove_own_socket();
    const char wake = 1;
    (void)!::write(wake_write_, &wake, 1);
}

void InstanceGuard::release() {
    std::thread listener;
    {
        std::lock_guard lock(mutex_);
        if (released_) return;
        released_ = true;
        ending_ = true;
        listener = std::move(thread_);
    }
    if (listen_fd_ >= 0) {
        // The socket goes before the lock: the next holder of the lock binds
        // anew. Only a socket this guard bound is removed.
        remove_own_socket();
        const char wake = 1;
        (void)!::write(wake_write_, &wake, 1);
        if (listener.joinable()) {
            if (listener.get_id() == std::this_thread::get_id()) {
                listener.detach();
            } else {
                listener.join();
            }
        }
        ::close(listen_fd_);
        ::close(wake_read_);
        ::close(wake_write_);
    }
    ::close(lock_fd_);
}

// ------------------------------------------------------------------ the second launch

namespace {

enum class Reach {
    handed,       // the running instance took the launch
    no_listener,  // nobody listens (yet, or any more)
    refused,      // the instance closed the connection unanswered: it is ending
    silent,       // the instance did not answer in time (busy: it may still take it)
    not_ours,     // someone else listens there
};

struct Attempt {
    Reach reach;
    std::string why;
};

Attempt hand_over_once(const sockaddr_un& address, const std::string& message) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Reach::no_listener, errno_text("socket")};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Attempt attempt{Reach::no_listener, errno_text("connect to the running instance")};
        ::close(fd);
        return attempt;
    }
    if (!same_user(fd)) {
        ::close(fd);
        return {Reach::not_ours, "the instance socket belongs to another user"};
    }
    set_timeouts(fd, kClientWait);
    const bool sent = send_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
    const auto deadline = std::chrono::steady_clock::now() + kClientWait;
    auto ack = sent ? read_all(fd, 16, deadline) : std::nullopt;
    ::close(fd);
    if (ack && *ack == kAck) return {Reach::handed, {}};
    // Closed without an acknowledgement (or reset) before its time: an ending
    // instance, whose lock is free soon. Silent for all its time: a busy one,
    // which may still take the launch, so it is not sent again.
    if (!sent || ack || std::chrono::steady_clock::now() < deadline)
        return {Reach::refused, "the running instance is ending and did not take the launch"};
    return {Reach::silent, "the running instance did not take the launch in time"};
}

constexpr auto kRetryPause = std::chrono::milliseconds(25);

}  // namespace

Status hand_over(const fs::path& socket, const std::vector<std::string>& args, const std::string& cwd,
                 std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    if (!fill_address(socket, address)) return std::unexpected("the socket path is too long: " + socket.string());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string message = encode_launch(args, cwd);
    for (;;) {
        auto attempt = hand_over_once(address, message);
        if (attempt.reach == Reach::handed) return {};
        if (attempt.reach != Reach::no_listener || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::move(attempt.why));
        std::this_thread::sleep_for(kRetryPause);
    }
}

Result<Claim> claim_instance(const InstancePaths& paths, const std::vector<std::string>& args, const std::string& cwd,
                             std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string message = encode_launch(args, cwd);
    sockaddr_un address{};
    const bool reachable = !paths.socket.empty() && fill_address(paths.socket, address);
    for (;;) {
        auto guard = InstanceGuard::acquire(paths);
        if (!guard) return std::unexpected(guard.error());
        if (*guard) return Claim{std::move(*guard), {}};
        // Another instance runs. One that is starting listens in a moment;
        // one that is ending no longer answers, and its lock is free once it
        // has ended.
        Attempt attempt{Reach::no_listener, "the running instance cannot be reached: no socket it listens on"};
        if (reachable) attempt = hand_over_once(address, message);
        if (attempt.reach == Reach::handed) return Claim{};
        if (attempt.reach == Reach::not_ours || attempt.reach == Reach::silent)
            return Claim{nullptr, std::move(attempt.why)};
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
            return Claim{nullptr, "the running instance neither took this launch nor ended within " +
                                      std::to_string(seconds) + " s (" + attempt.why + ")"};
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

// ------------------------------------------------------------------ the facility

namespace {

class SingleInstanceFacility final : public host::Facility {
public:
    SingleInstanceFacility(SecondLaunchHandler on_second_launch, DataFolderResolver data_folder)
        : on_second_launch_(std::move(on_second_launch)), data_folder_(std::move(data_folder)) {}

    std::string_view name() const override { return "single-instance"; }

    Status init(App& app) override {
        fs::path data;
        if (data_folder_) {
            data = data_folder_(app);
        } else {
            data = app.app_data_dir().value_or(fs::path("."));
            (void)os::create_directories(data);
        }
        const auto paths = instance_paths(os::process_environment(), app.context().identifier, data);
        for (const auto& passed : paths.passed_over)
            std::fprintf(stderr, "the instance socket is not put in %s\n", passed.c_str());
        std::error_code ec;
        const auto cwd = fs::current_path(ec);
        auto claim = claim_instance(paths, app.args(), ec ? std::string() : cwd.string(), kWaitForRunningInstance);
        // Unguarded, this could run beside another instance on the same data
        // folder: the start fails instead, saying why.
        if (!claim) return std::unexpected("cannot take the single-instance lock: " + claim.error());
        if (!claim->guard) {
            // Still a second launch: it ends, and says why its arguments went nowhere.
            if (!claim->not_handed_over.empty()) report_launch_not_handed_over(claim->not_handed_over);
            std::fflush(nullptr);
            std::_Exit(0);
        }
        auto& guard = claim->guard;
        // A guard that cannot listen still holds the lock: the program runs
        // alone, and later launches end without reaching it.
        if (!guard->not_listening().empty()) {
            report_launches_not_heard(guard->not_listening());
        } else if (auto ok = guard->listen(launch_on_main_thread(app, on_second_launch_)); !ok) {
            return std::unexpected(ok.error());
        }
        app.manage<host::SingleInstance>(guard);
        return {};
    }

private:
    SecondLaunchHandler on_second_launch_;
    DataFolderResolver data_folder_;
};

}  // namespace

std::unique_ptr<host::Facility> make_single_instance_facility(SecondLaunchHandler on_second_launch,
                                                              DataFolderResolver data_folder) {
    return std::make_unique<SingleInstanceFacility>(std::move(on_second_launch), std::move(data_folder));
}

}  // namespace host::linux_host
