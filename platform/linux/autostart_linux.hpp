// Start at log-on on Linux: an XDG autostart desktop entry.
#pragma once

#include "platform/autostart.hpp"
#include "platform/os.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace host::linux_host {

class XdgAutostart final : public host::Autostart {
public:
    // `entry`: the desktop entry's path; `exec`: the program; `args`: its launch arguments.
    XdgAutostart(std::filesystem::path entry, std::filesystem::path exec, std::string name,
                 std::vector<std::string> args);
    Result<bool> is_enabled() override;
    Status enable() override;
    Status disable() override;

    // The entry's text (Exec quoted as the desktop-entry format requires).
    std::string entry_text() const;

private:
    std::filesystem::path entry_;
    std::filesystem::path exec_;
    std::string name_;
    std::vector<std::string> args_;
};

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (else ~/.config/autostart/...).
std::optional<std::filesystem::path> autostart_entry_path(const os::Environment& env, const std::string& identifier);

// The facility: on init registers an XdgAutostart for this program; where the
// user has no configuration folder (or the program's path cannot be read), one
// that is never on and whose enable and disable answer why. Its init never fails.
std::unique_ptr<host::Facility> make_autostart_facility(std::vector<std::string> launch_args);

// Quotes one argument for an Exec key of a desktop entry.
std::string quote_exec_argument(const std::string& argument);

}  // namespace host::linux_host
