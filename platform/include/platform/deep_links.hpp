// The deep-link facility: the configured schemes are registered with the
// desktop, and the links a launch carries are kept by the facility. The links
// of a second launch are also reported to the pages, as the facility's event:
// every document that may hear the host's events hears it. No page can read
// the kept links: the grants give pages none of the plug-in facilities' own
// operations.
//
// When initialised it registers itself in the host's state registry as
// host::DeepLinks, and takes the links of this process's own launch.
#pragma once

#include "platform/host.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// The event that carries a second launch's links: a JSON array of the
// addresses, in the order of the launch's arguments.
inline constexpr const char* kDeepLinkEvent = "lien-ket-sau";

// A launch's argument list comes from another process and may be as large as
// the launch message allows: what the facility takes of it is bounded. An
// address longer than kMaxDeepLinkBytes, or one that is not UTF-8 text, is
// passed over whole (cut or mended it would be another address); of one
// launch the first kMaxDeepLinksPerLaunch addresses count; the facility keeps
// the last kMaxKeptDeepLinks of all launches.
inline constexpr std::size_t kMaxDeepLinkBytes = std::size_t{16} * 1024;
inline constexpr std::size_t kMaxDeepLinksPerLaunch = 16;
inline constexpr std::size_t kMaxKeptDeepLinks = 64;

class DeepLinks {
public:
    virtual ~DeepLinks() = default;

    // Main thread. A second launch's argument list (program path first, never
    // taken as a link): keeps its links and, when it carries any, emits
    // kDeepLinkEvent with them to the pages through `app`. Returns the links.
    virtual std::vector<std::string> handle_launch(App& app, const std::vector<std::string>& args) = 0;

    // Every link kept in this run, in order of arrival (the last
    // kMaxKeptDeepLinks).
    virtual std::vector<std::string> links() const = 0;
};

// The facility's keeping and reporting, the same on every system.
class KeptDeepLinks : public DeepLinks {
public:
    explicit KeptDeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

    // This process's own launch: its links are kept and reported to nobody
    // (no page exists yet).
    std::vector<std::string> take_own_launch(const std::vector<std::string>& args);

    std::vector<std::string> handle_launch(App& app, const std::vector<std::string>& args) override;
    std::vector<std::string> links() const override;

private:
    std::vector<std::string> keep(const std::vector<std::string>& args);

    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::deque<std::string> links_;
};

// The schemes of the facility's settings: {"schemes": [...]}.
std::vector<std::string> deep_link_schemes(const Json& settings);

// The arguments after the program path that are addresses of one of `schemes`
// (the scheme, ASCII letters compared without case, followed by ':'), in
// order, within the bounds above.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace host
