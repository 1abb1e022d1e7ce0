// The identity queries answered from Linux's own files, in the form the
// Windows tools print.
#pragma once

#include "platform/os_identity.hpp"

#include <filesystem>
#include <memory>

namespace os {

// Sources that read every file below `root` ("/" for the machine itself; a
// test points it at a tree of its own). The kernel host name comes from the
// running kernel whatever the root.
//
// The machine-GUID answer is one line "    MachineGuid    REG_SZ    <id>",
// <id> being /etc/machine-id (else /var/lib/dbus/machine-id) in the 8-4-4-4-12
// form, lower case; a file that is not 32 hexadecimal digits (less one final
// line feed) counts as unreadable, and with neither file the query cannot run.
//
// The hardware answer is three lines: the serial number of the first whole
// disk under /sys/block, the DMI product UUID in upper case, and the MAC
// address (upper case) of the physical network adapter with the lowest
// interface index; each unknown value is an empty line.
std::unique_ptr<IdentitySources> linux_identity_sources(std::filesystem::path root);

}  // namespace os
