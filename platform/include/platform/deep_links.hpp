// The deep-link facility: the configured schemes are registered with the
// desktop, and the links a launch carries are kept by the facility. No page
// can read them: the page grants give pages nothing of the plug-in facilities.
//
// When initialised it registers itself in the host's state registry as
// host::DeepLinks, and takes the links of this process's own launch.
#pragma once

#include "platform/host.hpp"

#include <string>
#include <vector>

namespace host {

class DeepLinks {
public:
    virtual ~DeepLinks() = default;

    // Main thread. Keeps every address of a configured scheme in a launch's
    // argument list (program path first, never taken as a link) and returns
    // those of this list.
    virtual std::vector<std::string> handle_launch(const std::vector<std::string>& args) = 0;

    // Main thread. Every link kept in this run, in order of arrival.
    virtual std::vector<std::string> links() const = 0;
};

// The schemes of the facility's settings: {"desktop": {"schemes": [...]}}.
std::vector<std::string> deep_link_schemes(const Json& settings);

// The arguments after the program path that are addresses of one of `schemes`:
// the scheme (ASCII letters compared without case) followed by ':'.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace host
