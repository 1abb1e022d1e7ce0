// The updater facility on Linux: the endpoint asked with libcurl, the package
// checked against the built-in minisign key with libsodium, and the quiet
// install: the verified package written as a private "installer" and started
// detached, after which the process ends with code 0.
#pragma once

#include "https_fetch.hpp"
#include "os_open.hpp"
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

// The context the program builds its updater with: the host's version and
// identifier, the package cap of kMaxPackageBytes and, in test builds, the
// stand-in origin's certificate.
UpdaterContext program_updater_context(const host::App& app);

// The plug-in: on init registers make_linux_updater(settings,
// program_updater_context(app)) as host::UpdaterFacility.
std::unique_ptr<host::Facility> make_updater_facility(const Json& settings);

// The private folder of the install, held open: what is written and started
// goes through `fd`, never through `path` again.
struct UpdateFolder {
    os::linux_os::Fd fd;
    std::filesystem::path path;  // the way the walk took, for the installer's argv[0]
};

// One way an install may take to its folder: a first folder, reached as its
// path leads (links and all) and judged by what was opened, then the folders
// `below` it, each opened by its descriptor without following a link.
struct UpdateWay {
    std::filesystem::path first;
    std::vector<std::string> below;
    bool make_first;  // made (0700, with what is missing above it) when missing
};

// The ways, in order:
//   the cache home ($XDG_CACHE_HOME, or $HOME/.cache when XDG_CACHE_HOME is not
//   an absolute path), made when missing, then <identifier>/update;
//   the data folder (<roaming data folder>/<identifier>) when it exists, then update;
//   the runtime folder ($XDG_RUNTIME_DIR) when it exists, then <identifier>/update.
// An error for an identifier that cannot name a folder.
Result<std::vector<UpdateWay>> update_ways(const os::Environment& env, const std::string& identifier);

// Walks one way. The first folder must belong to this user or to root and
// must not be writable by others unless it is sticky, nor by its group unless
// that is this user's private group (the user's primary group, with no other
// account in it); the folders below are made when missing, must belong to this
// user and are made 0700. An error at the first step that breaks a rule, with
// nothing made below it.
Result<UpdateFolder> open_update_folder(const UpdateWay& way);

// The first of update_ways that opens; an error saying why each was refused.
Result<UpdateFolder> open_update_folder(const os::Environment& env, const std::string& identifier);

// Removes through the folder's descriptor the partial installers a killed
// install left (regular files named as the writer names them before its
// rename), then writes `bytes` through it as a fresh file, renamed to
// "installer" (0700) over any earlier one (a link in its place is replaced, not
// followed), and starts exactly that file, by its descriptor: in a new session,
// its standard streams on /dev/null, every signal at its default, with the
// arguments "--quiet" and "--relaunch=<executable>" and no descriptor of this
// process (a script keeps its own file open as descriptor 3, from which its
// interpreter reads it). An error when it cannot be written or cannot start.
Status start_installer(const UpdateFolder& folder, std::string_view bytes, const std::filesystem::path& executable);

// The install as the facility runs it: start_installer through the first of
// update_ways that opens. An error, saying why each way was refused, when none
// does: the install then fails as an installer that cannot start.
Status install_package(const os::Environment& env, const std::string& identifier, std::string_view bytes,
                       const std::filesystem::path& executable);

}  // namespace host::linux_host
