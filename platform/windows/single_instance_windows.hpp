// The single-instance guard on Windows: a named mutex in the Local\ namespace
// of the session and a named pipe of the same name, both named after the
// application identifier, the user's SID and the session, and both open to
// this user alone. The process that made the mutex serves the pipe; a later
// launch in the same log-on session finds the mutex there, writes its working
// folder and argument list into the pipe and ends with code 0. Each end checks
// that the other runs as this user before it trusts it.
#pragma once

#include "platform/host.hpp"
#include "platform/launch_message.hpp"
#include "platform/single_instance.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host::windows_host {

// A command line holds at most 32767 UTF-16 units, as does a working folder;
// a unit takes at most 3 bytes in UTF-8. A hand-over message is refused above
// this (well below the Linux guard's 8 MiB).
inline constexpr std::size_t kMaxLaunchMessage = 256 * 1024;

struct InstanceNames {
    std::wstring mutex;  // Local\<base>
    std::wstring pipe;   // \\.\pipe\<base>
};

// <base> = <identifier>.<user SID>.<session id>: another user, or the same
// user in another log-on session, never meets these.
Result<InstanceNames> instance_names(const std::string& identifier);

class InstanceGuard final : public host::SingleInstance {
public:
    using LaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    struct Options {
        // How long one client may take to send its whole message.
        std::chrono::milliseconds message_wait{5000};
    };

    // Makes the mutex and the pipe's first instance. A null guard when the
    // mutex exists already: this launch is the second one. Once made the
    // mutex is kept even when the pipe cannot be (its name taken by a pipe of
    // someone else): the guard then serves nothing, and not_listening() says why.
    static Result<std::shared_ptr<InstanceGuard>> acquire(const InstanceNames& names, Options options);
    static Result<std::shared_ptr<InstanceGuard>> acquire(const InstanceNames& names) {
        return acquire(names, Options{});
    }
    ~InstanceGuard() override;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Why later launches cannot reach this instance; empty when it serves them.
    const std::string& not_listening() const;

    // Starts serving second launches; `on_launch` runs on one of the guard's
    // threads, one call at a time.
    Status listen(LaunchHandler on_launch);

    // Later launches are refused unacknowledged: each ends saying that the
    // running instance did not take it.
    void stop_listening() override;
    void release() override;

    struct State;

private:
    explicit InstanceGuard(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Sends a launch to the instance serving `pipe` and waits for its
// acknowledgement, all within `timeout`; the connection is retried while the
// running instance has not opened its pipe yet or serves others.
Status hand_over(const std::wstring& pipe, const std::vector<std::string>& args, const std::string& cwd,
                 std::chrono::milliseconds timeout);

// The facility: on init either registers the running instance's guard (its
// second launches reach `on_second_launch` on the main thread) or hands this
// launch (its command line and working folder) over and ends the process with
// code 0.
std::unique_ptr<host::Facility> make_single_instance_facility(SecondLaunchHandler on_second_launch);

}  // namespace host::windows_host
