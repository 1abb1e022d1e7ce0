// Deep links on Linux: each configured scheme is registered with the desktop
// through a desktop entry whose MimeType names x-scheme-handler/<scheme>, in
// $XDG_DATA_HOME/applications. The links a launch carries are kept and
// reported as on every system (host::KeptDeepLinks).
#pragma once

#include "platform/deep_links.hpp"
#include "platform/host.hpp"
#include "platform/os.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host::linux_host {

// <data home>/applications/<identifier>-handler.desktop.
std::optional<std::filesystem::path> scheme_handler_entry_path(const os::Environment& env,
                                                               const std::string& identifier);

// The entry: the program started with the link as its one argument (%u).
std::string scheme_handler_entry_text(const std::filesystem::path& program, const std::string& name,
                                      const std::vector<std::string>& schemes);

// Writes the entry when its text differs from what is there.
Status register_schemes(const std::filesystem::path& entry, const std::string& text);

// The facility: on init registers the schemes (a failure leaves the program
// without the registration, not without its links), keeps the links of this
// launch and registers KeptDeepLinks.
std::unique_ptr<host::Facility> make_deep_link_facility(const Json& settings);

}  // namespace host::linux_host
