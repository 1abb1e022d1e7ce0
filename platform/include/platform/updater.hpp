// The updater facility: checks the maker's endpoint for an offered release,
// downloads its package with progress, verifies its minisign signature with the
// configured public key and installs it quietly.
//
// When initialised the facility registers itself in the host's state registry
// as host::UpdaterFacility; the shell builds one Updater per use from it.
#pragma once

#include "platform/host.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// What the endpoint offers. The shell reads only `version`; the rest goes back
// into download() and install().
struct UpdateRelease {
    std::string version;    // a semantic version, as the endpoint wrote it
    std::string url;        // https address of the package
    std::string signature;  // the whole minisign signature file
};

// Decides whether an offered version is an update of the running one. The
// facility has no rule of its own: only this callable decides.
using VersionComparator =
    std::function<bool(std::string_view running_version, const UpdateRelease& offered)>;

// Called for every received piece of the package, before it is kept: the
// piece's length and the size the reply stated, when it stated one.
using DownloadProgress =
    std::function<void(std::uint64_t piece_length, std::optional<std::uint64_t> stated_size)>;

struct UpdaterOptions {
    VersionComparator is_update;
    // Bounds every request the updater makes, each one whole (connect,
    // redirects and the whole body included).
    std::chrono::seconds timeout{15};
};

// A verified package, held in memory: nothing is written before it verifies.
struct UpdatePackage {
    UpdateRelease release;
    std::string bytes;
};

// One built updater. Any thread but the main one: every call blocks for as
// long as its requests take.
class Updater {
public:
    virtual ~Updater() = default;

    // The offered release when the comparator calls it an update; none when the
    // endpoint offers nothing or the same version. Network and reply errors
    // are an error.
    virtual Result<std::optional<UpdateRelease>> check() = 0;

    // Downloads the package, reporting each piece, then verifies its signature.
    // An HTTP status outside 200..299, a transfer error, the time-out, the size
    // cap or a signature that does not verify is an error.
    virtual Result<UpdatePackage> download(const UpdateRelease& release, const DownloadProgress& progress) = 0;

    // Starts the package's installer quietly. Once it has started the process
    // ends with code 0 and this does not return. An error when it cannot start.
    // A test double may return success.
    virtual Status install(UpdatePackage package) = 0;
};

class UpdaterFacility {
public:
    virtual ~UpdaterFacility() = default;

    // Builds an updater from the facility's settings (endpoints, public key,
    // install mode) and `options`. The running version is the context's. An
    // error text when the settings or the options cannot make one.
    virtual Result<std::unique_ptr<Updater>> build(const UpdaterOptions& options) = 0;
};

}  // namespace host
