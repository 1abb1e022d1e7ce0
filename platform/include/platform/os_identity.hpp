// Where the machine identity comes from: the machine-GUID query, the hardware
// query and the kernel's host name.
//
// The shell parses the queries' output in the form the Windows tools print
// (`reg` for the machine GUID, PowerShell for the hardware identifiers), so
// every system answers in that form: on Windows by running the tools, on
// Linux by building the same lines from the system's own files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace os {

// A tool started by its name alone (the system's program search finds it),
// each argument passed as a separate argument.
struct ToolCommand {
    std::string program;
    std::vector<std::string> args;
};

// The Windows registry query of the machine GUID:
// reg query HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid
const ToolCommand& windows_machine_guid_command();

// The Windows hardware query: PowerShell printing the serial number of disk 0,
// the computer system product's UUID and the MAC address of the first physical
// adapter that has one, one line each.
const ToolCommand& windows_hardware_command();

class IdentitySources {
public:
    virtual ~IdentitySources() = default;
    // What the machine-GUID query prints on its standard output; none when it
    // cannot be run (or did not end in time).
    virtual std::optional<std::string> machine_guid_output() = 0;
    // What the hardware query prints, three lines in order; none when it
    // cannot be run (or did not end in time).
    virtual std::optional<std::string> hardware_output() = 0;
    // The kernel's own name for the machine, which the computer name falls
    // back to when the environment names none; none when it has none, and
    // always none on Windows, where the name comes from the environment alone
    // (the system sets COMPUTERNAME for every process it starts).
    virtual std::optional<std::string> kernel_host_name() = 0;
};

// The running system's sources.
IdentitySources& system_identity_sources();

}  // namespace os
