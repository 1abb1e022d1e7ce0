// The minisign verifier of update packages, on signature files for one package
// under one throwaway key (its secret half was never kept): a signature file
// that verifies passes an independent check of the same cryptography made
// straight with libsodium; strict base64 decodes only its canonical form; any
// bytes may be offered as a public key.
#include "kiem.hpp"
#include "update_signature.hpp"

#include <sodium.h>

#include <cstring>

namespace {

using namespace host::update;

constexpr std::string_view kKhoa =
    "untrusted comment: minisign public key 620B21F35E01AE1\n"
    "RWThGuA1H7IgBlJ7hrtCyk80bHm8lW7cdKJD6x5R8YOJqcsPjz5+K2SE\n";
constexpr std::string_view kGoi = "goi cap nhat thu";
// The tool's own signature of kGoi ("minisign -S", prehashed).
constexpr std::string_view kChuKyCongCu =
    "untrusted comment: signature from minisign secret key\n"
    "RUThGuA1H7IgBimgsnToTId9B2A45rXr2qENZwHT18YkcI8/fgKQXsv67c9W3hNllrCXhmG9lCfbUA898HqP8swS/MYUWdLHnQI=\n"
    "trusted comment: ban 0.1.44\n"
    "f433MH5WYzzGPwS671KBfGW2QHMAqM4XAw2u1g6pg/608tHUQw4ZL8czpIWjL4YipCeCEmDYC2KT/bGMGWJEBQ==\n";

const MinisignPublicKey& khoa() {
    static const MinisignPublicKey k = parse_public_key(kKhoa).value();
    return k;
}

std::optional<std::string> giai(std::string_view s) {
    std::string ra(s.size(), '\0');
    std::size_t n = 0;
    const char* het = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(ra.data()), ra.size(), s.data(), s.size(), nullptr, &n,
                          &het, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        het != s.data() + s.size())
        return std::nullopt;
    ra.resize(n);
    return ra;
}

std::string ma(std::string_view s) {
    std::string ra(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(ra.data(), ra.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    ra.resize(ra.size() - 1);  // the terminating NUL
    return ra;
}

// The cryptographic facts of a good signature file, read without the verifier.
bool kiem_doc_lap(std::string_view tep) {
    std::vector<std::string_view> dong = cac_dong(tep);
    for (auto& d : dong)
        if (d.ends_with('\r')) d.remove_suffix(1);
    if (dong.size() < 4) return false;
    const auto chu_ky = giai(dong[1]);
    const auto toan_cuc = giai(dong[3]);
    if (!chu_ky || chu_ky->size() != 74 || !toan_cuc || toan_cuc->size() != 64) return false;
    if (std::memcmp(chu_ky->data() + 2, khoa().key_id.data(), 8) != 0) return false;
    const auto* ky = reinterpret_cast<const unsigned char*>(chu_ky->data() + 10);
    std::string noi_dung(kGoi);
    if (chu_ky->starts_with("ED")) {
        unsigned char bam[crypto_generichash_BYTES_MAX];
        crypto_generichash(bam, sizeof bam, reinterpret_cast<const unsigned char*>(kGoi.data()), kGoi.size(), nullptr, 0);
        noi_dung.assign(reinterpret_cast<const char*>(bam), sizeof bam);
    } else if (!chu_ky->starts_with("Ed")) {
        return false;
    }
    if (crypto_sign_verify_detached(ky, reinterpret_cast<const unsigned char*>(noi_dung.data()), noi_dung.size(),
                                    khoa().key.data()) != 0)
        return false;
    constexpr std::string_view kTin = "trusted comment: ";
    if (!dong[2].starts_with(kTin)) return false;
    const std::string ky_chu_thich = std::string(reinterpret_cast<const char*>(ky), 64) + std::string(dong[2].substr(kTin.size()));
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(toan_cuc->data()),
                                       reinterpret_cast<const unsigned char*>(ky_chu_thich.data()), ky_chu_thich.size(),
                                       khoa().key.data()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KIEM(sodium_init() >= 0);
    // The harness itself: the tool's signature verifies both ways.
    KIEM(verify_signature(kGoi, kChuKyCongCu, khoa()).has_value());
    KIEM(kiem_doc_lap(kChuKyCongCu));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view tep = van_ban(data, size);
    if (verify_signature(kGoi, tep, khoa())) KIEM(kiem_doc_lap(tep));
    if (const auto k = parse_public_key(tep)) KIEM(tep.find("\n") != std::string_view::npos);
    if (const auto b = decode_base64(tep)) KIEM(ma(*b) == tep);
    return 0;
}
