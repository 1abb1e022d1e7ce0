/*
 * Packs a launch's working directory and arguments into one byte string that can be handed to an
 * already running instance, and unpacks it there. On the receiving side, launch_on_main_thread
 * wraps a handler so that each decoded launch runs on the app's main thread. Fields are
 * NUL-terminated in a fixed order: the magic text, then the working directory, then each argument,
 * so encode_launch and decode_launch must keep the same order.
 */
#include "platform/launch_message.hpp"

#include <cstdio>
#include <iterator>

namespace host {

namespace {
constexpr std::string_view kMagic = "mirovanta-launch-1";
}

// Every field, the last included, ends with a NUL: arguments {"a","b"} with cwd "/w" give the
// magic, NUL, "/w", NUL, "a", NUL, "b", NUL.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd) {
    std::string out(kMagic);
    out.push_back('\0');
    out += cwd;
    out.push_back('\0');
    for (const auto& arg : args) {
        out += arg;
        out.push_back('\0');
    }
    return out;
}

std::optional<std::pair<std::vector<std::string>, std::string>> decode_launch(std::string_view bytes) {
    std::vector<std::string> fields;
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        if (end == std::string_view::npos) return std::nullopt;  // a field without its end
        fields.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    // An empty input gives no fields and is refused here too, as is any text whose first field is
    // not the magic.
    if (fields.size() < 2 || fields[0] != kMagic) return std::nullopt;
    std::string cwd = std::move(fields[1]);
    // Whatever follows the directory, possibly nothing, becomes the argument list in the order it
    // was sent.
    std::vector<std::string> args(std::make_move_iterator(fields.begin() + 2), std::make_move_iterator(fields.end()));
    return std::pair{std::move(args), std::move(cwd)};
}

std::function<void(std::vector<std::string> args, std::string cwd)> launch_on_main_thread(App& app,
                                                                                         SecondLaunchHandler handler) {
    // Only a weak handle is captured, so the returned function does not keep the app alive; a
    // launch that arrives after the app is gone is dropped.
    std::weak_ptr<App> weak = app.handle();
    return [weak, handler = std::move(handler)](std::vector<std::string> args, std::string cwd) {
        auto strong = weak.lock();
        if (!strong) return;
        (void)strong->run_on_main([weak, handler, args = std::move(args), cwd = std::move(cwd)]() mutable {
            // Checked again on the main thread, because the app may end between queuing the task
            // and running it.
            auto live = weak.lock();
            if (live && handler) handler(*live, std::move(args), std::move(cwd));
        });
    };
}

void report_launch_not_handed_over(const std::string& why) {
    std::fprintf(stderr, "cannot hand this launch over to the running instance: %s\n", why.c_str());
}

void report_launches_not_heard(const std::string& why) {
    std::fprintf(stderr, "later launches cannot reach this instance: %s\n", why.c_str());
}

}  // namespace host
