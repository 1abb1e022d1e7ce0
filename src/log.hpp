// The shell's log "vo.log" and the opening of log files with their rotation.
#pragma once

#include "platform/host.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

inline constexpr std::uint64_t kGioiHanLog = 5'242'880;

// The path of `ten` in the folder "logs" of the data folder (created first); a
// file over the limit is first moved to its name followed by ".1".
std::filesystem::path lay_tep_log(const host::App& app, std::string_view ten);

// The path of `ten` in the folder "logs" of the data folder, for reading: the
// folder is not created and the file not rotated.
std::filesystem::path duong_tep_log(const host::App& app, std::string_view ten);

// Appends "[unix seconds] message\n" to "vo.log". Never fails.
void ghi_log(const host::App& app, std::string_view thong_diep);
