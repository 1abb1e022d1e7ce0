// The diagnostics file: version and platform, data folder, whether the engine
// answers, the configuration with the token masked, and the tails of the logs.
#pragma once

#include "platform/host.hpp"
#include "platform/os.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// At most this much of the end of each log is read: the engine's output grows
// without bound while one engine runs, and the command holds the main thread.
inline constexpr std::uint64_t kCuaSoDuoiLog = 8 * 1024 * 1024;
inline constexpr const char* kMaToken = "(an)";

// How many bytes of a log's end to read for a window of `cua_so`: the window
// and before it the token's length (at least one byte): the byte before the
// window tells whether it starts a line, and an occurrence of the token that
// runs into the window is seen whole.
std::uint64_t so_byte_duoi_log(std::uint64_t cua_so, std::string_view token);

// The tail of a log from the bytes read at its end (so_byte_duoi_log of
// them): a window that starts inside a line drops that partial line, unless
// the byte before it is a line feed, and never cuts an occurrence of the token
// (the line it ends in goes too); what remains must be valid UTF-8, else the
// tail is empty. The token is masked (che_token) on those raw bytes; then the
// last `so_dong` lines are joined by line feeds, CR LF counting as a line end.
std::string duoi_log(std::string_view da_doc, std::uint64_t cua_so, std::size_t so_dong, std::string_view token);

// The same tail, with the same bytes, from a log held open, reading into
// memory only what the tail can keep: the window is read in pieces to find
// where it starts and to check its UTF-8, and only from the end as far back
// as the last `so_dong` lines reach once masked. A token that holds a line
// end can join lines across any cut, so with one the whole window is read
// and masked (duoi_log). `dem`: a buffer reused for every read. An I/O error,
// or a file cut short while it is read, gives the empty tail.
std::string duoi_log_tep(os::FileReader& tep, std::uint64_t cua_so, std::size_t so_dong, std::string_view token,
                         std::string& dem);

// Every occurrence of a non-empty token replaced by "(an)"; where the mask
// and the text beside it make the token again, that whole line goes instead,
// until no occurrence is left.
std::string che_token(std::string_view van_ban, std::string_view token);

// "None", or "Some(n)" with the probe's count.
std::string ket_qua_tham_do(const std::optional<std::uint64_t>& ket_qua);

// The command: writes the file into the Downloads folder (else the data
// folder) and answers its path, or the file-system error text.
host::CommandResult xuat_chan_doan(host::App& app);
