// The updater facility's logic, the same on every system: its settings, the
// check over the endpoints, the download with its cap and the signature, and
// the install's order (verify, write and start, then end). What differs per
// system is handed in: the HTTPS transfer and the writing and starting of the
// installer.
#pragma once

#include "update_signature.hpp"

#include "platform/host.hpp"
#include "platform/os.hpp"
#include "platform/updater.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::update {

// Larger packages are refused, stated or sent.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
// An endpoint's reply is a small JSON object.
inline constexpr std::uint64_t kMaxReplyBytes = 256 * 1024;
// Redirects followed for one request, at the most.
inline constexpr int kMaxRedirects = 10;

// ---------------------------------------------------------------- transfer

struct FetchOptions {
    // Bounds the whole request: connection, redirects and the whole body.
    std::chrono::milliseconds timeout{15000};
    // A reply that states a larger size, or sends more, fails.
    std::uint64_t max_bytes = 0;
    int max_redirects = kMaxRedirects;
    // Test builds only: a PEM certificate trusted for this one host besides
    // the system's trust store. Empty everywhere else; a system whose
    // transfer cannot take it ignores it.
    std::string extra_trust_host;
    std::string extra_trust_cert;
};

struct FetchReply {
    long status = 0;
    std::optional<std::uint64_t> stated_size;
    std::string body;  // only for a 2xx status; empty for any other
};

// Called for each received piece of a 2xx body before it is kept.
using PieceHandler = std::function<void(std::uint64_t length, std::optional<std::uint64_t> stated_size)>;

// One HTTPS GET as every system's transfer makes it: https only for the
// request and every redirect (301, 302, 303, 307, 308 with a Location,
// followed one by one, at most max_redirects), certificates verified, one
// time-out for the whole request, the cap on the stated size and on the bytes
// received, each piece of a 2xx body reported before it is kept. The final
// reply, or an error text.
using HttpsGet = std::function<Result<FetchReply>(const std::string& url, const FetchOptions& options,
                                                  const PieceHandler& on_piece)>;

bool is_redirect_status(long status);

// The absolute address a redirect's Location names, read against the address
// that answered it (an absolute address, "//host...", "/path", "?query" or a
// relative path). None when it cannot be read.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// ---------------------------------------------------------------- settings

// The updater plug-in settings: {"endpoints": [template...], "public_key":
// base64 of the public-key file, "windows": {"install_mode": "quiet"}}.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    MinisignPublicKey key;
};
// An error text for a missing or ill-typed member, an endpoint that is not
// https, a key that does not parse, or an install mode other than "quiet".
Result<UpdaterSettings> read_updater_settings(const Json& settings);

// ---------------------------------------------------------------- the installer's file

// What an install names the package's file while it writes it, before the
// rename that makes it the installer: ".installer-", 16 lowercase hexadecimal
// digits drawn afresh, then `suffix` (the system's own ending, maybe none).
std::string new_partial_installer_name(std::string_view suffix);
// Whether `name` is one of those: a partial installer that an install ended
// before its rename left behind.
bool is_partial_installer_name(std::string_view name, std::string_view suffix);

// ---------------------------------------------------------------- facility

// What the facility takes from the host and the build besides the settings.
struct UpdaterContext {
    std::string running_version;
    std::string identifier;  // names the private folder of the install
    // The endpoint's {{target}} and {{arch}}: the build's own words.
    std::string target{os::system_word()};
    std::string arch{os::cpu_word()};
    // Test builds only (see FetchOptions).
    std::string extra_trust_host;
    std::string extra_trust_cert;
    // A package above this many bytes is refused, stated or sent. The program
    // keeps kMaxPackageBytes; tests of the rule give a small one.
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    // Ends the process once the installer has started; by default at once with
    // code 0. Tests put a function that returns here.
    std::function<void()> end_process;
};

// What the system does for the facility.
struct UpdaterSystem {
    HttpsGet https_get;
    // Writes the verified package into this user's private update folder for
    // `identifier` and starts it quietly; an error when it cannot.
    std::function<Status(std::string_view package, const std::string& identifier)> start_installer;
};

// The facility over `system`: build() reads the settings; check() asks the
// endpoints in order, the first usable answer wins, the comparator alone
// decides; download() is capped at the context's max_package_bytes and verified; install()
// verifies again (whoever filled the package), starts the installer, then ends
// the process.
std::shared_ptr<host::UpdaterFacility> make_updater(Json settings, UpdaterContext context, UpdaterSystem system);

// Ends the process at once with code 0: no exit handlers, no destructors (the
// installer is on its way, and the close protocol must not run).
[[noreturn]] void end_at_once();

}  // namespace host::update
