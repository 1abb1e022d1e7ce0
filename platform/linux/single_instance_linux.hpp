// The single-instance guard on Linux: a lock file in the user's data folder
// and a Unix socket in a folder of the user's own (normally $XDG_RUNTIME_DIR).
// The process that holds the lock listens on the socket; a later launch by the
// same user finds the lock taken, sends its working folder and argument list
// over the socket and ends with code 0. Both ends check the other's uid
// (SO_PEERCRED).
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
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace host::linux_host {

struct InstancePaths {
    std::filesystem::path lock;
    // Empty when no folder would do; `passed_over` then says why.
    std::filesystem::path socket;
    // Each folder that was looked at for the socket and not taken, with why.
    std::vector<std::string> passed_over;
};

// The lock is "instance.lock" in the data folder: what two instances must
// never share, and a folder no other account can take a name in. The socket is
// <identifier>.sock in the first of these folders that is this user's own, mode
// 0700 and no link (it is bound and reached by its path): $XDG_RUNTIME_DIR;
// /tmp/<identifier>-<uid>; <data folder>/instance. The last two are made when
// missing; a runtime folder that is missing, another account's, open to others
// or a link is passed over. Every launch of the same user and data folder
// comes to the same paths.
InstancePaths instance_paths(const os::Environment& env, const std::string& identifier,
                             const std::filesystem::path& data_folder);

// The hand-over message is the one every system uses.
using host::decode_launch;
using host::encode_launch;

class InstanceGuard final : public host::SingleInstance {
public:
    using LaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Takes the lock and listens on the socket. A null guard when another
    // instance runs: another process holds the lock, or (the lock file having
    // been removed under it) a process of this user listens on the socket. An
    // error when the lock cannot be had at all (the lock file cannot be made,
    // or is not this user's own regular file). Once taken the lock is kept
    // even when the socket cannot be listened on (its path held by something
    // that is not a stale socket of ours, say): the guard then hears nothing,
    // and not_listening() says why.
    static Result<std::shared_ptr<InstanceGuard>> acquire(const InstancePaths& paths);
    ~InstanceGuard() override;

    // Why later launches cannot reach this instance; empty when it listens.
    const std::string& not_listening() const { return not_listening_; }

    // Starts hearing second launches; `on_launch` runs on the guard's own thread.
    Status listen(LaunchHandler on_launch);

    void stop_listening() override;
    void release() override;

private:
    InstanceGuard(InstancePaths paths, int lock_fd, std::string not_listening);
    void serve();
    void answer(int client);
    // Unlinks the socket's path when it still names the socket this guard bound.
    void remove_own_socket();

    InstancePaths paths_;
    int lock_fd_;
    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    std::string not_listening_;
    LaunchHandler on_launch_;
    std::thread thread_;
    std::mutex mutex_;
    bool ending_ = false;  // no launch is taken any more
    bool released_ = false;
};

// Sends a launch to the instance listening on `socket` and waits for its
// acknowledgement; the connect is retried until `timeout` while nobody
// listens, since the running instance may hold the lock a moment before it
// listens.
Status hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args, const std::string& cwd,
                 std::chrono::milliseconds timeout);

// What a launch comes to: this process is the running instance (`guard`), or
// another one runs and took this launch (`guard` null, `not_handed_over`
// empty), or another one runs and did not (`not_handed_over` says why).
struct Claim {
    std::shared_ptr<InstanceGuard> guard;
    std::string not_handed_over;
};

// Takes the guard, or hands this launch over to the instance that holds it.
// While the lock is held by an instance that does not take the launch (one
// that is ending and no longer listens, one still starting), this waits up to
// `wait` for it to take the launch or to end, and then becomes the next
// instance. An error when the lock cannot be had at all.
Result<Claim> claim_instance(const InstancePaths& paths, const std::vector<std::string>& args, const std::string& cwd,
                             std::chrono::milliseconds wait);

// How long a launch waits for a running instance that does not take it: the
// longest an exiting instance takes to stop its engine and end, with room.
inline constexpr std::chrono::seconds kWaitForRunningInstance{20};

// The facility: on init either registers the running instance's guard (its
// second launches reach `on_second_launch` on the main thread) or hands this
// launch over and ends the process with code 0. The lock lives in the folder
// `data_folder` gives (the host's data folder when empty). A lock that cannot
// be had fails the facility, and with it the start: running unguarded could
// put a second instance beside the first.
std::unique_ptr<host::Facility> make_single_instance_facility(SecondLaunchHandler on_second_launch,
                                                              DataFolderResolver data_folder);

}  // namespace host::linux_host
