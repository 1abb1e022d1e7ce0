#include "src/bao_ve_token.hpp"

#include <sodium.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDoDaiKhoa = crypto_secretbox_KEYBYTES;
constexpr std::size_t kDoDaiNonce = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kDoDaiMac = crypto_secretbox_MACBYTES;

bool san_sang_sodium() { return sodium_init() >= 0; }

// Key bytes wiped when they go out of scope, so the key does not linger in
// freed heap memory.
struct Khoa {
    std::string byte;
    Khoa() = default;
    explicit Khoa(std::string b) : byte(std::move(b)) {}
    Khoa(const Khoa&) = delete;
    Khoa& operator=(const Khoa&) = delete;
    Khoa(Khoa&& khac) noexcept : byte(std::move(khac.byte)) { khac.byte.clear(); }
    Khoa& operator=(Khoa&& khac) noexcept {
        xoa();
        byte = std::move(khac.byte);
        khac.byte.clear();
        return *this;
    }
    ~Khoa() { xoa(); }
    void xoa() {
        if (!byte.empty()) sodium_memzero(byte.data(), byte.size());
    }
    bool dung_co() const { return byte.size() == kDoDaiKhoa; }
    const unsigned char* du_lieu() const { return reinterpret_cast<const unsigned char*>(byte.data()); }
};

os::Error loi_tu(const std::error_code& ec) { return os::error_from(ec.value()); }

// Makes a fresh key at `tep_khoa`. The folder is narrowed to the user alone and
// the key is written to a private temporary name first, so no reader ever sees
// a half-written key. `thay_the` replaces an existing (unusable) key; otherwise
// the key is linked in only when no other writer got there first, and then that
// writer's key is the one used: tokens it sealed stay readable.
os::Result<Khoa> tao_khoa(const fs::path& tep_khoa, bool thay_the) {
    const fs::path thu_muc = tep_khoa.parent_path();
    if (!thu_muc.empty()) {
        if (auto tao = os::create_directories(thu_muc); !tao) return std::unexpected(tao.error());
        std::error_code ec;
        fs::permissions(thu_muc, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return std::unexpected(loi_tu(ec));
    }

    Khoa moi(std::string(kDoDaiKhoa, '\0'));
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(moi.byte.data()));

    unsigned char ngau_nhien[8];
    randombytes_buf(ngau_nhien, sizeof ngau_nhien);
    char hex[2 * sizeof ngau_nhien + 1];
    sodium_bin2hex(hex, sizeof hex, ngau_nhien, sizeof ngau_nhien);
    fs::path tam = tep_khoa;
    tam += std::string(".moi-") + hex;

    if (auto ghi = os::write_file_atomic(tam, moi.byte); !ghi) return std::unexpected(ghi.error());
    std::error_code ec;
    fs::permissions(tam, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) {
        (void)os::remove_file(tam);
        return std::unexpected(loi_tu(ec));
    }

    if (!thay_the) {
        fs::create_hard_link(tam, tep_khoa, ec);
        if (!ec) {
            (void)os::remove_file(tam);
            return moi;
        }
        if (ec == std::errc::file_exists) {
            (void)os::remove_file(tam);
            auto co_san = os::read_file(tep_khoa);
            if (!co_san) return std::unexpected(co_san.error());
            Khoa khoa(std::move(*co_san));
            if (!khoa.dung_co()) return std::unexpected(os::error_from(EINVAL));
            return khoa;
        }
        // A file system without hard links: a plain rename, which is still
        // atomic for readers.
    }
    if (auto doi = os::rename(tam, tep_khoa); !doi) {
        (void)os::remove_file(tam);
        return std::unexpected(doi.error());
    }
    return moi;
}

// The key for sealing: the stored one, else a new one. A key file that exists
// but cannot be read is an error and is left alone: replacing it would make
// every token sealed under it unreadable. A key file of the wrong length can
// open nothing and is replaced.
os::Result<Khoa> lay_hoac_tao_khoa(const fs::path& tep_khoa) {
    auto doc = os::read_file(tep_khoa);
    if (doc) {
        Khoa khoa(std::move(*doc));
        if (khoa.dung_co()) return khoa;
        return tao_khoa(tep_khoa, true);
    }
    if (!doc.error().not_found()) return std::unexpected(doc.error());
    return tao_khoa(tep_khoa, false);
}

}  // namespace

std::optional<fs::path> duong_khoa_token(const os::Environment& env) {
    auto goc = os::roaming_data_folder(env);
    if (!goc) return std::nullopt;
    return *goc / "mirovanta-bao-ve" / "khoa-token";
}

std::optional<fs::path> duong_khoa_token_mac_dinh() { return duong_khoa_token(os::process_environment()); }

bool la_token_bao_ve(std::string_view gia_tri) { return gia_tri.starts_with(kTienToTokenBaoVe); }

os::Result<std::string> bao_ve_token(std::string_view token, const std::optional<fs::path>& tep_khoa) {
    if (token.empty()) return std::string();
    if (!tep_khoa) return std::unexpected(os::error_from(ENOENT));
    if (!san_sang_sodium()) return std::unexpected(os::error_from(EIO));
    auto khoa = lay_hoac_tao_khoa(*tep_khoa);
    if (!khoa) return std::unexpected(khoa.error());

    std::vector<unsigned char> hop(kDoDaiNonce + kDoDaiMac + token.size());
    randombytes_buf(hop.data(), kDoDaiNonce);
    crypto_secretbox_easy(hop.data() + kDoDaiNonce, reinterpret_cast<const unsigned char*>(token.data()),
                          token.size(), hop.data(), khoa->du_lieu());

    const std::size_t do_dai_b64 = sodium_base64_ENCODED_LEN(hop.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string b64(do_dai_b64, '\0');
    sodium_bin2base64(b64.data(), b64.size(), hop.data(), hop.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(do_dai_b64 - 1);  // the encoder's terminating NUL
    return std::string(kTienToTokenBaoVe) + b64;
}

std::string mo_token(std::string_view gia_tri, const std::optional<fs::path>& tep_khoa) {
    if (!la_token_bao_ve(gia_tri)) return std::string(gia_tri);
    if (!tep_khoa || !san_sang_sodium()) return {};

    const std::string_view b64 = gia_tri.substr(kTienToTokenBaoVe.size());
    std::vector<unsigned char> hop(b64.size() / 4 * 3 + 3);
    std::size_t do_dai = 0;
    const char* het = nullptr;
    if (sodium_base642bin(hop.data(), hop.size(), b64.data(), b64.size(), nullptr, &do_dai, &het,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        het != b64.data() + b64.size() || do_dai < kDoDaiNonce + kDoDaiMac) {
        return {};
    }

    auto doc = os::read_file(*tep_khoa);
    if (!doc) return {};
    const Khoa khoa(std::move(*doc));
    if (!khoa.dung_co()) return {};

    std::string token(do_dai - kDoDaiNonce - kDoDaiMac, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()), hop.data() + kDoDaiNonce,
                                   do_dai - kDoDaiNonce, hop.data(), khoa.du_lieu()) != 0) {
        return {};
    }
    // Only texts are sealed; anything else did not come from this writer.
    if (!os::is_valid_utf8(token)) return {};
    return token;
}
