// The single-instance guard on Linux: a per-user lock file and a Unix socket
// side by side in $XDG_RUNTIME_DIR. The process that holds the lock listens on
// the socket; a later launch by the same user finds the lock taken, sends its
// working folder and argument list over the socket and ends with code 0.
// Both ends check the other's uid (SO_PEERCRED).
#pragma once

#include "platform/host.hpp"
#include "platform/launch_message.hpp"
#include "platform/os.hpp"
#include "platform/single_instance.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace host::linux_host {

struct InstancePaths {
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// <folder>/<identifier>.lock and <folder>/<identifier>.sock, where the folder
// is $XDG_RUNTIME_DIR, or without one a folder of this user's own under /tmp
// (mode 0700, refused when someone else owns it).
Result<InstancePaths> instance_paths(const os::Environment& env, const std::string& identifier);

// The hand-over message is the one every system uses.
using host::decode_launch;
using host::encode_launch;

class InstanceGuard final : public host::SingleInstance {
public:
    using LaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Takes the lock and listens on the socket. A null guard when another
    // process holds the lock: this launch is the second one. Once taken the
    // lock is kept even when the socket cannot be listened on (its path held
    // by something that is not a stale socket of ours, say): the guard then
    // hears nothing, and not_listening() says why.
    static Result<std::shared_ptr<InstanceGuard>> acquire(const InstancePaths& paths);
    ~InstanceGuard() override;

    // Why later launches cannot reach this instance; empty when it listens.
    const std::string& not_listening() const { return not_listening_; }

    // Starts hearing second launches; `on_launch` runs on the guard's own thread.
    Status listen(LaunchHandler on_launch);

    void release() override;

private:
    InstanceGuard(InstancePaths paths, int lock_fd, std::string not_listening);
    void serve();
    void answer(int client);

    InstancePaths paths_;
    int lock_fd_;
    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::string not_listening_;
    LaunchHandler on_launch_;
    std::thread thread_;
    std::mutex mutex_;
    bool released_ = false;
};

// Sends a launch to the instance listening on `socket` and waits for its
// acknowledgement; the connect is retried until `timeout`, since the running
// instance may hold the lock a moment before it listens.
Status hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args, const std::string& cwd,
                 std::chrono::milliseconds timeout);

// The facility: on init either registers the running instance's guard (its
// second launches reach `on_second_launch` on the main thread) or hands this
// launch over and ends the process with code 0.
std::unique_ptr<host::Facility> make_single_instance_facility(SecondLaunchHandler on_second_launch);

}  // namespace host::linux_host
