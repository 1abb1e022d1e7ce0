// Child processes: spawn without a console with an environment and output
// appended to a file; status, terminate, wait.
#pragma once

#include "platform/os.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace os {

struct SpawnSpec {
    fs::path program;
    std::vector<std::string> args;  // after the program path
    // Added to (or replacing in) the parent's environment, in this order.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Standard output and error appended to this file; none: inherited.
    std::optional<fs::path> output_file;
};

// A started child. Destroying it closes its handles and leaves the process running.
class Process {
public:
    virtual ~Process() = default;
    virtual long pid() const = 0;
    // The exit status once the child has ended (and been reaped), none while it runs.
    virtual std::optional<int> try_wait() = 0;
    // Asks the child to end at once (SIGKILL on Linux).
    virtual Status terminate() = 0;
    // Blocks until the child has ended; its exit status.
    virtual Result<int> wait() = 0;
};

// Starts the child. Only its standard input, output and error are inherited.
Result<std::unique_ptr<Process>> spawn(const SpawnSpec& spec);

}  // namespace os
