// Minisign signatures of update packages, checked with libsodium.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 key. A signature file is four lines:
// "untrusted comment: ...", the base64 of the algorithm ("ED": Ed25519 over
// the BLAKE2b-512 hash of the file; "Ed": over the file itself) + key id +
// 64-byte signature, "trusted comment: ...", and the base64 of the global
// signature over the signature bytes followed by the trusted comment.
#pragma once

#include "platform/host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Strict base64 (the standard alphabet with padding, no blanks or line
// breaks); none for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// Parses a public-key file (the two lines, CR LF accepted, a final line end
// optional). An error text for anything malformed.
Result<MinisignPublicKey> parse_public_key(std::string_view file_text);

// Checks `signature_file` (the whole text of a signature file) for `message`
// against `key`: the algorithm, the key id, the signature and the global
// signature over the trusted comment. Any malformed line, wrong length or bad
// base64 fails. Reads `message` once and holds no copy of it.
Status verify_signature(std::string_view message, std::string_view signature_file, const MinisignPublicKey& key);

}  // namespace host::update
