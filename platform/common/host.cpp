#include "platform/host.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace host {

std::string command_not_handled(std::string_view command) { return std::string(command) + ": no such command"; }

std::string command_refused(std::string_view command) {
    return std::string(command) + ": not a command this page may call";
}

std::string argument_missing(std::string_view command, std::string_view key) {
    return std::string(command) + ": the argument " + std::string(key) + " is missing";
}

std::string argument_refused(std::string_view command, std::string_view key, std::string_view reason) {
    return std::string(command) + ": the argument " + std::string(key) + " is refused: " + std::string(reason);
}

std::string arguments_refused(std::string_view command, std::string_view reason) {
    return std::string(command) + ": the arguments are refused: " + std::string(reason);
}

std::string state_missing(std::string_view command, std::string_view parameter) {
    return std::string(command) + ": the state it takes as " + std::string(parameter) +
           " is not registered with the host";
}

std::string json_type_mismatch(const Json& value, Json::value_t expected) {
    // Asked for a value of the expected type, the reader throws its own type
    // error; its text without the reader's error number is the description. A
    // value of the expected type is never asked for (nor copied).
    const bool same = value.type() == expected || (value.is_number() && Json(expected).is_number());
    if (!same) {
        try {
            switch (expected) {
                case Json::value_t::string: (void)value.get<Json::string_t>(); break;
                case Json::value_t::boolean: (void)value.get<Json::boolean_t>(); break;
                case Json::value_t::array: (void)value.get<Json::array_t>(); break;
                case Json::value_t::object: (void)value.get<std::map<std::string, Json>>(); break;
                default: (void)value.get<double>(); break;
            }
        } catch (const Json::exception& e) {
            std::string_view text = e.what();
            if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos)
                text.remove_prefix(end + 2);
            return std::string(text);
        }
    }
    return std::string("a value of type ") + value.type_name();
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
    std::fprintf(stderr, "no state of type %s is registered with the host\n", type_name);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace host
