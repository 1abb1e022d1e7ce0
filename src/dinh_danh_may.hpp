// Machine identity: the computer name, the machine identifier and the hardware
// identifiers that the web application asks for. Nothing is kept: every call
// asks the platform's identity sources again.
#pragma once

#include "platform/host.hpp"
#include "platform/os.hpp"
#include "platform/os_identity.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kTenMayKhongTen = "may-khong-ten";

// ThanhPhanMay: the members that passed the filter, in the byte order of their keys.
using ThanhPhanMay = std::map<std::string, std::string>;

// A tool's output as lines: decoded as UTF-8 (each ill-formed sequence one
// U+FFFD), split at each line feed, a carriage return just before it dropped;
// a final line feed starts no further line.
std::vector<std::string> tach_dong_dau_ra(std::string_view dau_ra);

// The computer name: COMPUTERNAME, else HOSTNAME (each only when valid UTF-8,
// an empty value included), else the kernel's host name when it is non-empty
// valid UTF-8, else "may-khong-ten".
std::string ten_may(const os::Environment& env, os::IdentitySources& nguon);

// The machine GUID from the machine-GUID query (the last word of its first
// line that holds "MachineGuid"), else the computer name.
std::string dau_may(const os::Environment& env, os::IdentitySources& nguon);

// Sets `khoa` to the value trimmed of Unicode white space, unless it is
// empty, "0", or "none" or "default string" in any mix of ASCII capitals.
void them_thanh_phan(ThanhPhanMay& thanh_phan, const std::string& khoa, std::string_view gia_tri);

// ThanhPhanMay: `guid` when the machine GUID differs from the computer name,
// then `o_dia`, `bo_mach`, `mac` from the hardware query's first three lines.
ThanhPhanMay dau_may_thanh_phan(const os::Environment& env, os::IdentitySources& nguon);

// The answer's JSON object, members in the byte order of their keys.
host::Json json_thanh_phan(const ThanhPhanMay& thanh_phan);

// The sources the commands use: the ones registered with the host, else the
// running system's.
os::IdentitySources& nguon_dinh_danh(const host::App& app);
