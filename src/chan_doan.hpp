// The diagnostics file: version and platform, data folder, whether the engine
// answers, the configuration with the token masked, and the tails of the logs.
#pragma once

#include "platform/host.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// At most this much of the end of each log is read: the engine's output grows
// without bound while one engine runs, and the command holds the main thread.
inline constexpr std::uint64_t kCuaSoDuoiLog = 8 * 1024 * 1024;
inline constexpr const char* kMaToken = "(an)";

// The tail of a log from the bytes read at its end (at most `cua_so` + 1, so
// that a longer file shows the byte before the window first): a window that
// starts inside a line drops that partial line, unless the byte before it is a
// line feed; what remains must be valid UTF-8, else the tail is empty. Its
// last `so_dong` lines joined by line feeds; CR LF counts as a line end.
std::string duoi_log(std::string_view da_doc, std::uint64_t cua_so, std::size_t so_dong);

// Every occurrence of a non-empty token replaced by "(an)".
std::string che_token(std::string van_ban, std::string_view token);

// "None", or "Some(n)" with the probe's count.
std::string ket_qua_tham_do(const std::optional<std::uint64_t>& ket_qua);

// The command: writes the file into the Downloads folder (else the data
// folder) and answers its path, or the file-system error text.
host::CommandResult xuat_chan_doan(host::App& app);
