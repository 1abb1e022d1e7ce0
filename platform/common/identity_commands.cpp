// The Windows identity queries, exactly as they are run there. They live in
// the portable part of the platform so that the Windows layer and the tests
// share one copy of each argument.
#include "platform/os_identity.hpp"

namespace os {

const ToolCommand& windows_machine_guid_command() {
    static const ToolCommand command{"reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}};
    return command;
}

const ToolCommand& windows_hardware_command() {
    static const ToolCommand command{
        "powershell",
        {"-NoProfile", "-NonInteractive", "-Command",
         "$ErrorActionPreference='SilentlyContinue'; "
         "(Get-CimInstance Win32_DiskDrive | Where-Object Index -eq 0).SerialNumber; "
         "(Get-CimInstance Win32_ComputerSystemProduct).UUID; "
         "(Get-CimInstance Win32_NetworkAdapter | Where-Object { $_.PhysicalAdapter -and $_.MACAddress } | "
         "Select-Object -First 1).MACAddress"}};
    return command;
}

}  // namespace os
