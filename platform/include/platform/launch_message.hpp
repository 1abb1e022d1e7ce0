// The message a second launch hands to the running instance, the same on every
// system: a fixed mark, the working folder, then each argument (program path
// first), each ended by a NUL byte (no argument of a process can hold one).
#pragma once

#include "platform/host.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd);
// The argument list and the working folder; none when the bytes are not such a message.
std::optional<std::pair<std::vector<std::string>, std::string>> decode_launch(std::string_view bytes);

// What a guard calls with each received launch, on its own thread: posts
// `handler` to the app's main thread, and does nothing once the app has gone.
std::function<void(std::vector<std::string> args, std::string cwd)> launch_on_main_thread(App& app,
                                                                                         SecondLaunchHandler handler);

// What the guards say on standard error, the same on every system: a second
// launch whose hand-over failed (it still ends, as a second launch), and a
// running instance whose guard holds its lock but cannot hear later launches.
void report_launch_not_handed_over(const std::string& why);
void report_launches_not_heard(const std::string& why);

}  // namespace host
