// Text at the Win32 boundary: the shell speaks UTF-8, the system UTF-16.
#pragma once

#include "platform/os.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace os::win {

// UTF-8 to UTF-16. An error (illegal byte sequence) for bytes that are not UTF-8.
Result<std::wstring> widen(std::string_view utf8);

// UTF-16 to UTF-8. A lone surrogate is written in the generalised form (three
// bytes, as UTF-8 would write the code point), which no UTF-8 check accepts, so
// an ill-formed system text stays visibly ill-formed instead of being mended;
// with `mend` each lone surrogate becomes U+FFFD instead.
std::string narrow(std::wstring_view utf16, bool mend = false);

// UTF-8 text as a path (libstdc++ would read narrow text in the ANSI code
// page); os::path_text is the way back.
fs::path path_from_utf8(std::string_view utf8);

// A command line that the C runtime's parser (CommandLineToArgvW) reads back
// as exactly `program` followed by `args`.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// The arguments of a command line as the C runtime's parser (CommandLineToArgvW)
// reads them, each in UTF-8 with a lone surrogate as U+FFFD; this process's own
// (program path first) from GetCommandLineW. Narrow argv is in the ANSI code
// page and loses what it cannot show.
std::vector<std::string> split_command_line(const std::wstring& line);
std::vector<std::string> launch_arguments();

// The error of a Win32 error number, with the system's message in the user's
// language as the system words it, without its final line end.
Error error_of_code(unsigned long code);

}  // namespace os::win
