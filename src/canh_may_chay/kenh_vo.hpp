// The loopback channel to the engine: the shell key, the engine's port file,
// one HTTP/1.0 request per connection and the liveness probe.
#pragma once

#include "platform/host.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::uint16_t kCongMacDinh = 50326;
// A reply larger than this is no answer: an engine has no reason to send more,
// and the shell must not buffer without bound.
inline constexpr std::size_t kGioiHanTraLoi = 1024 * 1024;

// ---------------------------------------------------------------- the shell key

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);
// SipHash-2-4, the same construction with the paper's rounds; it lets the
// shared core be checked against the published vectors.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The 20 bytes each key block hashes: the time in nanoseconds since the epoch
// as a 128-bit number of 16 bytes (given as its low and high halves), then the
// process id as 4 bytes, both least significant first.
std::array<char, 20> tin_khoa_vo(std::uint64_t nano_thap, std::uint64_t nano_cao, std::uint32_t pid);

// Builds a new key: four blocks, each a fresh-keyed digest of the current time
// and the process id, as 64 lowercase hexadecimal digits.
std::string lap_khoa_vo();

// KHOA_VO: built by its first user, on whatever thread, then fixed for the run.
const std::string& khoa_vo();

// ---------------------------------------------------------------- the port file

// The port named by the text of "config.json" (none: the file could not be read);
// 50326 for anything but a non-negative integer `cong` up to 65535.
std::uint16_t cong_tu_tep(const std::optional<std::string>& noi_dung);

// The port read afresh from "config.json" in the data folder.
std::uint16_t doc_cong_may_chay(const host::App& app);

// ---------------------------------------------------------------- one request

// The exact request bytes.
std::string lap_yeu_cau(std::string_view phuong_thuc, std::string_view duong_dan, std::string_view khoa);

// The body of an accepted reply, or none: the whole reply valid UTF-8 and at
// most kGioiHanTraLoi bytes, a CR LF CR LF, a non-empty head whose first line
// holds " 200 ".
std::optional<std::string> doc_tra_loi(std::string_view tra_loi);

// One request over 127.0.0.1 to the engine's port; every failure is silent and
// gives no answer. The time-out (whole seconds, at least 1) bounds the whole
// request, connect, send and receive together: an engine that drips its reply
// a byte at a time still costs the caller no more than the time-out.
std::optional<std::string> gui_qua_cong(const host::App& app, std::string_view phuong_thuc,
                                        std::string_view duong_dan, unsigned so_giay);

// ---------------------------------------------------------------- the probe

// The two counts of a "/vo/song" reply, each 0 unless a non-negative integer.
struct TinMayChay {
    std::uint64_t mo = 0;
    std::uint64_t chay = 0;
    bool operator==(const TinMayChay&) const = default;
};

// None when the body is not one JSON value.
std::optional<TinMayChay> doc_tin_may_chay(std::string_view than);

// The liveness probe: none when the engine does not answer; else the open-profile
// count, or kSoHoSoKhongRo when only "/may-nay" answered. Writes so_ho_so_mo.
std::optional<std::uint64_t> hoi_may_chay(host::App& app);
