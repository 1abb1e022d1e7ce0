// Running the Windows tools of the identity queries.
#pragma once

#include "platform/os_identity.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace os::win {

// How long a query may take before its child is ended and counts as not
// started (the command that asks holds the main thread meanwhile), and how much
// of its output is kept.
inline constexpr std::chrono::milliseconds kToolTimeLimit{20000};
inline constexpr std::size_t kToolOutputCap = 1 << 20;

// Runs the tool by name without a console window, standard input empty, and
// answers what it printed on its standard output once it ended; none when it
// could not be started or did not end within `limit`.
std::optional<std::string> run_tool(const ToolCommand& command, std::chrono::milliseconds limit,
                                    std::size_t output_cap);

}  // namespace os::win
