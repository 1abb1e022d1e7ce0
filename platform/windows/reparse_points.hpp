// Symbolic links and junctions on Windows: what a reparse point's data names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace os::win {

// The place a symbolic link or a junction names, read from the reparse data
// FSCTL_GET_REPARSE_POINT gives for it (IO_REPARSE_TAG_SYMLINK,
// IO_REPARSE_TAG_MOUNT_POINT): a relative link's name as it is (against the
// link's folder), an absolute one in the form Win32 calls take. The substitute
// name is the one read (the print name is for display and may be anything);
// its native prefix becomes the Win32 form ("\??\C:\x" -> "C:\x",
// "\??\UNC\s\h\x" -> "\\s\h\x", any other "\??\x" -> "\\?\x"). None for data of
// another kind of reparse point, for data that does not hold together (a size
// or a name past its end, an odd byte count, a NUL in the name, an empty
// name) and for an absolute name in a form Win32 cannot open.
std::optional<std::wstring> link_target(std::string_view reparse_data);

}  // namespace os::win
