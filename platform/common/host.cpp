#include "platform/host.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace host {

std::string command_not_handled(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string command_refused(std::string_view command) {
    return std::string(command) + " not allowed. Command not found or not granted to this window and origin";
}

namespace {

// The waiting side of one call made on the main thread.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool ran = false;

    void finish(bool task_ran) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            ran = task_ran;
        }
        done_changed.notify_all();
    }
};

// The posted side: whoever destroys it without having run it to its end (a
// loop that ended, a queue that was dropped, a task that threw) answers the
// waiter with "not run".
struct PostedCall {
    std::shared_ptr<Waiter> waiter;
    std::function<void()> task;
    PostedCall(std::shared_ptr<Waiter> w, std::function<void()> t) : waiter(std::move(w)), task(std::move(t)) {}
    PostedCall(const PostedCall&) = delete;
    PostedCall& operator=(const PostedCall&) = delete;
    ~PostedCall() { waiter->finish(false); }
};

}  // namespace

Status App::run_on_main_and_wait(std::function<void()> task) {
    if (on_main_thread()) return std::unexpected(std::string("a call that waits for the main thread made on the main thread"));
    auto waiter = std::make_shared<Waiter>();
    Status posted;
    {
        auto call = std::make_shared<PostedCall>(waiter, std::move(task));
        posted = run_on_main([call] {
            call->task();
            call->waiter->finish(true);
        });
        // From here the host's queue holds the only reference to the call.
    }
    if (!posted) return std::unexpected(posted.error());
    std::unique_lock lock(waiter->mutex);
    waiter->done_changed.wait(lock, [&] { return waiter->done; });
    if (!waiter->ran) return std::unexpected(std::string("the main thread dropped the task before it ran"));
    return {};
}

void App::missing_state(const char* type_name) {
    std::fprintf(stderr, "state not managed for type `%s`; register it with the host before use\n", type_name);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace host
