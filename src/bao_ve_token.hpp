// The access token at rest: sealed for the current user before it goes into
// "cau-hinh.json", opened again when the file is read.
//
// The sealing itself is the platform's protection for the current user; where
// the system keeps no per-user key (Linux), the key lives in its own file
// outside the data folder, named here. A sealed value is the text "vo1:"
// followed by the standard base64 of the protected bytes, so a reader tells it
// from a plain token written before sealing existed.
#pragma once

#include "platform/os.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What every sealed value starts with.
inline constexpr std::string_view kTienToTokenBaoVe = "vo1:";

// The default key file for the user of `env`: "mirovanta-bao-ve/khoa-token"
// under the user's data home ($XDG_DATA_HOME, else ~/.local/share). Beside the
// data folder, never inside it, so the key does not travel with a copied
// "cau-hinh.json". None when the environment names no usable folder.
std::optional<std::filesystem::path> duong_khoa_token(const os::Environment& env);

// The key file of this process's user.
std::optional<std::filesystem::path> duong_khoa_token_mac_dinh();

// Whether `gia_tri` is in the sealed form (carries the prefix).
bool la_token_bao_ve(std::string_view gia_tri);

// Seals `token` under the key in `tep_khoa`, creating the key (and its folder)
// when missing. The empty token is the empty text and needs no key. An error
// when the key cannot be read or made, or when there is no place for it on a
// system that keeps no per-user key itself (none is needed on Windows).
os::Result<std::string> bao_ve_token(std::string_view token, const std::optional<std::filesystem::path>& tep_khoa);

// The plain token of a stored value: a sealed value is opened; any other value
// is a plain token from before sealing and is returned as it is. A sealed value
// that does not open under a key that was read (another user's or machine's
// key, damaged text) gives "": nobody is signed in, and the rest of the record
// stays usable. None when the key itself cannot be read (missing, no place for
// it, unreadable, something else in its place): the value may open again once
// the key is back, so the caller keeps it as it stands.
std::optional<std::string> mo_token(std::string_view gia_tri, const std::optional<std::filesystem::path>& tep_khoa);
