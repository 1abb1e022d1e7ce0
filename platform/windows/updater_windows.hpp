// The updater facility on Windows: the endpoint and the package over WinHTTP,
// the package checked against the built-in minisign key with libsodium, and
// the quiet install: the verified package written as "installer.exe" in a
// folder only this user can enter and started without a console window, after
// which the process ends with code 0.
#pragma once

#include "updater_common.hpp"

#include "platform/host.hpp"
#include "platform/os.hpp"
#include "platform/updater.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace host::windows_host {

using update::UpdaterContext;

// The facility itself, without a host. The install goes to
// %LOCALAPPDATA%\<identifier>\update.
std::shared_ptr<host::UpdaterFacility> make_windows_updater(Json settings, UpdaterContext context);

// <base>\<identifier>\update, made when missing, neither folder a reparse
// point (a link or a junction); the update folder gets a protected DACL that
// lets the current user alone in (full control, inherited by what it holds).
Result<fs::path> private_update_folder(const fs::path& base, const std::string& identifier);

// Writes `bytes` as "installer.exe" in `folder` through a fresh file renamed
// over any earlier one, then starts it with CreateProcessW: no console window,
// no handle inherited, the arguments "--quiet" and "--relaunch=<executable>",
// out of this process's job where the job lets it break away (inside it where
// it does not). An error when it cannot be written or started.
Status start_installer(const fs::path& folder, std::string_view bytes, const fs::path& executable);

}  // namespace host::windows_host
