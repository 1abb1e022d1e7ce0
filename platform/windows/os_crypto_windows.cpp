// Data protection for the current user with DPAPI and SHA-256 with BCrypt
// (base64 is common/base64_sodium.cpp, the same coder as the Linux build).
#include "platform/os_crypto.hpp"
#include "win_text.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <dpapi.h>
#include <sodium.h>

#include <cstdio>
#include <vector>

namespace os {

namespace {

// Frees what DPAPI allocated, wiping it first when it held the plain text.
struct LocalBlob {
    DATA_BLOB blob{0, nullptr};
    bool secret = false;
    LocalBlob() = default;
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;
    ~LocalBlob() {
        if (!blob.pbData) return;
        if (secret) ::SecureZeroMemory(blob.pbData, blob.cbData);
        ::LocalFree(blob.pbData);
    }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }
};

DATA_BLOB input_blob(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// BCrypt reports NTSTATUS values, not Win32 numbers; the value goes into the text.
Error status_error(NTSTATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(status));
    Error e = error_of(ErrorKind::io);
    e.message += std::string(" (status 0x") + hex + ")";
    return e;
}

// One SHA-256 computation with BCrypt, closed on every path.
class Sha256 {
public:
    Sha256() {
        status_ = ::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (BCRYPT_SUCCESS(status_)) status_ = ::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() {
        if (hash_) ::BCryptDestroyHash(hash_);
        if (algorithm_) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    bool ok() const { return BCRYPT_SUCCESS(status_); }
    NTSTATUS status() const { return status_; }
    bool update(const void* data, ULONG size) {
        status_ = ::BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)), size, 0);
        return ok();
    }
    bool finish(unsigned char (&out)[32]) {
        status_ = ::BCryptFinishHash(hash_, out, sizeof out, 0);
        return ok();
    }

private:
    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    NTSTATUS status_ = 0;
};

}  // namespace

// DPAPI keeps the user's key itself: `key_store` names nothing on Windows,
// and no place for it is needed.
Result<std::string> protect_for_user(std::string_view plain, const std::optional<fs::path>& /*key_store*/) {
    if (plain.size() > 0x7FFFFFFF) return std::unexpected(error_of(ErrorKind::too_large));
    DATA_BLOB in = input_blob(plain);
    LocalBlob out;
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return std::unexpected(last_error());
    return out.bytes();
}

Result<std::string> unprotect_for_user(std::string_view sealed, const std::optional<fs::path>& /*key_store*/) {
    if (sealed.empty() || sealed.size() > 0x7FFFFFFF) return std::unexpected(error_of(ErrorKind::invalid_data));
    DATA_BLOB in = input_blob(sealed);
    LocalBlob out;
    out.secret = true;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        // Whatever DPAPI says (a bad blob, another user's, a damaged one), the
        // bytes were not sealed for this user as they are.
        return std::unexpected(error_of(ErrorKind::invalid_data));
    }
    return out.bytes();
}

Result<std::string> sha256_file_hex(const fs::path& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    struct Closer {
        HANDLE h;
        ~Closer() { ::CloseHandle(h); }
    } closer{file};

    Sha256 sha;
    if (!sha.ok()) return std::unexpected(status_error(sha.status()));
    std::vector<unsigned char> block(1 << 16);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &n, nullptr))
            return std::unexpected(last_error());
        if (n == 0) break;
        if (!sha.update(block.data(), n)) return std::unexpected(status_error(sha.status()));
    }
    unsigned char hash[32];
    if (!sha.finish(hash)) return std::unexpected(status_error(sha.status()));
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (const unsigned char b : hash) {
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    return hex;
}

}  // namespace os
