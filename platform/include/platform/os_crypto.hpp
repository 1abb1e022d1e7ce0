// Data protection for the current user, SHA-256 and base64: the cryptography the
// shell needs, from the system or a library it trusts (libsodium on Linux; the
// Windows port puts DPAPI and BCrypt behind the same functions).
#pragma once

#include "platform/os.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace os {

// ---------------------------------------------------------------- data protection

// Seals `plain` so that only the current user (on this machine) can open it. The
// result is opaque bytes. `key_store` names where a system without a per-user
// key service keeps the user's key: on Linux a 32-byte key file, made at the
// first protect in a folder only the user can enter (0700) and readable by the
// user alone (0600); an existing key is kept, one of the wrong length replaced,
// and one that cannot be read is an error and left alone; without a place for
// it, an error (`not_found`). A system with its own key service (Windows)
// ignores it, none included.
Result<std::string> protect_for_user(std::string_view plain, const std::optional<fs::path>& key_store);

// Opens what protect_for_user sealed under the same key store. An error
// (`invalid_data`) for bytes that do not open under the key that was read (not
// sealed under this user's key, changed, too short, a key file of the wrong
// length); any other error means that no key could be read (the key file's
// read error, `not_found` without a place for one, where the system needs it),
// and the same bytes may open once it can.
Result<std::string> unprotect_for_user(std::string_view sealed, const std::optional<fs::path>& key_store);

// ---------------------------------------------------------------- hashing

// The SHA-256 of a file's bytes, in lower-case hex. Opened as read_file opens
// (never blocking; anything but a regular file is an error at once), without
// its size cap.
Result<std::string> sha256_file_hex(const fs::path& path);

// ---------------------------------------------------------------- base64

// Standard base64 (RFC 4648 alphabet, with padding).
std::string base64_encode(std::string_view bytes);
// The bytes of a standard base64 text; none unless the whole text is base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace os
