// Data protection for the current user and SHA-256 with libsodium.
//
// The per-user protection is a secretbox (XSalsa20-Poly1305) under a 32-byte
// key that lives in its own file, in a folder only the user can enter (0700),
// readable by the user alone (0600). A sealed value is nonce, then ciphertext
// with its tag.
#include "platform/os_crypto.hpp"

#include "os_open.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace os {

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kTagBytes = crypto_secretbox_MACBYTES;

bool sodium_ready() { return sodium_init() >= 0; }

// Key bytes wiped when they go out of scope, so the key does not linger in
// freed heap memory.
struct Key {
    std::string bytes;
    Key() = default;
    explicit Key(std::string b) : bytes(std::move(b)) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
    Key& operator=(Key&& other) noexcept {
        wipe();
        bytes = std::move(other.bytes);
        other.bytes.clear();
        return *this;
    }
    ~Key() { wipe(); }
    void wipe() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
    bool usable() const { return bytes.size() == kKeyBytes; }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
};

Error from_error_code(const std::error_code& ec) { return error_from(ec.value()); }

// Makes a fresh key at `key_file`. The folder is narrowed to the user alone and
// the key is written to a private temporary name first, so no reader ever sees
// a half-written key. `replace` replaces an existing (unusable) key; otherwise
// the key is linked in only when no other writer got there first, and then that
// writer's key is the one used: values it sealed stay readable.
Result<Key> make_key(const fs::path& key_file, bool replace) {
    const fs::path folder = key_file.parent_path();
    if (!folder.empty()) {
        if (auto made = os::create_directories(folder); !made) return std::unexpected(made.error());
        std::error_code ec;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return std::unexpected(from_error_code(ec));
    }

    Key fresh(std::string(kKeyBytes, '\0'));
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(fresh.bytes.data()));

    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    fs::path temporary = key_file;
    temporary += std::string(".moi-") + hex;

    if (auto written = os::write_file_atomic(temporary, fresh.bytes); !written) return std::unexpected(written.error());
    std::error_code ec;
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) {
        (void)os::remove_file(temporary);
        return std::unexpected(from_error_code(ec));
    }

    if (!replace) {
        fs::create_hard_link(temporary, key_file, ec);
        if (!ec) {
            (void)os::remove_file(temporary);
            return fresh;
        }
        if (ec == std::errc::file_exists) {
            (void)os::remove_file(temporary);
            auto existing = os::read_file(key_file);
            if (!existing) return std::unexpected(existing.error());
            Key key(std::move(*existing));
            if (!key.usable()) return std::unexpected(error_from(EINVAL));
            return key;
        }
        // A file system without hard links: a plain rename, which is still
        // atomic for readers.
    }
    if (auto renamed = os::rename(temporary, key_file); !renamed) {
        (void)os::remove_file(temporary);
        return std::unexpected(renamed.error());
    }
    return fresh;
}

// The key for sealing: the stored one, else a new one. A key file that exists
// but cannot be read is an error and is left alone: replacing it would make
// every value sealed under it unreadable. A key file of the wrong length can
// open nothing and is replaced.
Result<Key> stored_or_new_key(const fs::path& key_file) {
    auto read = os::read_file(key_file);
    if (read) {
        Key key(std::move(*read));
        if (key.usable()) return key;
        return make_key(key_file, true);
    }
    if (!read.error().not_found()) return std::unexpected(read.error());
    return make_key(key_file, false);
}

}  // namespace

Result<std::string> protect_for_user(std::string_view plain, const std::optional<fs::path>& key_store) {
    if (!sodium_ready()) return std::unexpected(error_from(EIO));
    if (!key_store) return std::unexpected(error_of(ErrorKind::not_found));
    auto key = stored_or_new_key(*key_store);
    if (!key) return std::unexpected(key.error());

    std::string sealed(kNonceBytes + kTagBytes + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(out, kNonceBytes);
    crypto_secretbox_easy(out + kNonceBytes, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                          key->data());
    return sealed;
}

Result<std::string> unprotect_for_user(std::string_view sealed, const std::optional<fs::path>& key_store) {
    if (!sodium_ready()) return std::unexpected(error_from(EIO));
    if (!key_store) return std::unexpected(error_of(ErrorKind::not_found));
    if (sealed.size() < kNonceBytes + kTagBytes) return std::unexpected(error_from(EBADMSG));
    auto read = os::read_file(*key_store);
    if (!read) return std::unexpected(read.error());
    const Key key(std::move(*read));
    if (!key.usable()) return std::unexpected(error_from(EBADMSG));

    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string plain(sealed.size() - kNonceBytes - kTagBytes, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kNonceBytes,
                                   sealed.size() - kNonceBytes, in, key.data()) != 0) {
        return std::unexpected(error_from(EBADMSG));
    }
    return plain;
}

Result<std::string> sha256_file_hex(const fs::path& path) {
    if (!sodium_ready()) return std::unexpected(error_from(EIO));
    // The file hashed is a runtime of some hundred megabytes, so no size cap;
    // but a FIFO or a device in its place must fail at once, not hang the
    // launch or hash without end.
    auto file = linux_os::open_regular_file(path);
    if (!file) return std::unexpected(file.error());
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> block(1 << 16);
    for (;;) {
        const ssize_t n = ::read(file->fd.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(n));
    }
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, hash);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return std::string(hex);
}

}  // namespace os
