// The updater facility on Linux: the endpoint asked with libcurl, the package
// checked against the built-in minisign key with libsodium, and the quiet
// install: the verified package written as a private "installer" and started
// detached, after which the process ends with code 0.
#pragma once

#include "https_fetch.hpp"
#include "updater_common.hpp"

#include "platform/host.hpp"
#include "platform/os.hpp"
#include "platform/updater.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host::linux_host {

using update::kMaxPackageBytes;
using update::kMaxReplyBytes;
using update::read_updater_settings;
using update::UpdaterContext;
using update::UpdaterSettings;

// The facility itself, without a host (what the plug-in registers).
std::shared_ptr<host::UpdaterFacility> make_linux_updater(Json settings, UpdaterContext context);

// The plug-in: on init registers make_linux_updater(settings, ...) as
// host::UpdaterFacility with the context's version and identifier.
std::unique_ptr<host::Facility> make_updater_facility(const Json& settings);

// $XDG_CACHE_HOME/<identifier>/update (or under $HOME/.cache), every folder
// below the cache folder made 0700 and none of them a link.
Result<std::filesystem::path> private_update_folder(const os::Environment& env, const std::string& identifier);

// Writes `bytes` as "installer" (0700) in `folder` through a fresh file renamed
// over any earlier one (a link in its place is replaced, not followed), then
// starts it in a new session with its standard streams on /dev/null and the
// arguments "--quiet" and "--relaunch=<executable>". An error when it cannot start.
Status start_installer(const std::filesystem::path& folder, std::string_view bytes,
                       const std::filesystem::path& executable);

}  // namespace host::linux_host
