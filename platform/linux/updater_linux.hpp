// The updater facility on Linux: the endpoint asked with libcurl, the package
// checked against the built-in minisign key with libsodium, and the quiet
// install: the verified package written as a private "installer" and started
// detached, after which the process ends with code 0.
#pragma once

#include "https_fetch.hpp"
#include "update_signature.hpp"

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

// Larger packages are refused, stated or sent.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
// An endpoint's reply is a small JSON object.
inline constexpr std::uint64_t kMaxReplyBytes = 256 * 1024;

// The updater plug-in settings: {"endpoints": [template...], "pubkey": base64
// of the public-key file, "windows": {"installMode": "quiet"}}.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    MinisignPublicKey key;
};
// An error text for a missing or ill-typed member, an endpoint that is not
// https, a key that does not parse, or an install mode other than "quiet".
Result<UpdaterSettings> read_updater_settings(const Json& settings);

// What the facility takes from the host and the build besides the settings.
struct UpdaterContext {
    std::string running_version;
    std::string identifier;  // names the private folder under the cache folder
    // The endpoint's {{target}} and {{arch}}: the build's own words.
    std::string target{os::system_word()};
    std::string arch{os::cpu_word()};
    // Test builds only (see FetchOptions).
    std::string extra_trust_host;
    std::string extra_trust_cert;
    // Ends the process once the installer has started; by default at once with
    // code 0. Tests put a function that returns here.
    std::function<void()> end_process;
};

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
