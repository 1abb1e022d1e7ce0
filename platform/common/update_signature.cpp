/*
 * Reads minisign public-key and signature files and checks a signature with libsodium.
 * parse_public_key and verify_signature both cut their text into an exact number of lines with
 * split_lines, check the comment prefixes with comment, and turn each base64 line into bytes of
 * one fixed length with decode_exact. verify_signature then checks the algorithm tag and the key
 * id. It verifies the file signature, made over a BLAKE2b hash for "ED" or over the raw bytes for
 * "Ed", and then the global signature over the signature bytes plus the trusted comment. libsodium
 * is initialised lazily, once, through sodium_ready.
 */
#include "update_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace host::update {

namespace {

// The prefixes of the two comment kinds, trailing space included; comment returns only the text
// after them.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The tool's own limits on a line, with room to spare: a longer line is not
// one the tool wrote.
constexpr std::size_t kMaxLine = 16384;

// Wraps an error text as a failed Status.
Status fail(std::string text) { return std::unexpected(std::move(text)); }

bool sodium_ready() {
    // The function-local static runs sodium_init once (its initialisation is thread-safe under C++
    // rules) and caches the outcome; sodium_init returns 1 when the library is already
    // initialised, which still counts as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits into lines at LF, each with one trailing CR dropped. A final line end
// is optional; an empty line after it is not a line. None when a line is too
// long or there are more than `max_lines`.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t max_lines) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // With no LF left, the last line ends the text; after a final LF the remaining text is
        // empty and the loop stops, so "a\nb\n" gives two lines, not three.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The count is checked before push_back, so one line too many fails as soon as it is read:
        // with max_lines 2, "a\nb\nc" returns none.
        if (line.size() > kMaxLine || lines.size() == max_lines) return std::nullopt;
        lines.push_back(line);
    }
    // An empty text yields zero lines, which the callers refuse by their exact count.
    return lines;
}

// A comment line's text: what follows `prefix`, with no CR or NUL inside.
std::optional<std::string_view> comment(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    line.remove_prefix(prefix.size());
    // Catches a CR in the middle and a second CR left after split_lines dropped one.
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) return std::nullopt;
    return line;
}

// A line in the right alphabet but of the wrong decoded size fails here too.
std::optional<std::string> decode_exact(std::string_view text, std::size_t length) {
    auto bytes = decode_base64(text);
    if (!bytes || bytes->size() != length) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    // libsodium 1.0.18 reads every byte past ASCII as a character of the
    // alphabet ("\x9b\xf2\x91\xa1" decodes like "////"): only the alphabet
    // and the padding may reach it.
    const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
    // Padded base64 comes in groups of four characters, so any other length is refused before
    // libsodium sees it.
    if (!sodium_ready() || text.size() % 4 != 0 || !alphabet) return std::nullopt;
    // Four characters decode to at most three bytes, and padding shortens the result: 44
    // characters give a 33-byte buffer, which is 32 bytes once one '=' is counted.
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // A null ignore set means no character is skipped, so blanks or line breaks make the decode
    // fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Decoding that stops before the last character leaves end short, and such input is refused.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view file_text) {
    // Asking for at most two lines makes a third line fail inside split_lines; the size check then
    // refuses one line or none.
    auto lines = split_lines(file_text, 2);
    if (!lines || lines->size() != 2) return std::unexpected(std::string("the public key is not two lines"));
    if (!comment((*lines)[0], kUntrusted))
        return std::unexpected(std::string("the public key's first line is not an untrusted comment"));
    // A 2-byte tag, an 8-byte key id and a 32-byte key make 42 bytes, which is 56 base64
    // characters.
    auto bytes = decode_exact((*lines)[1], 2 + 8 + 32);
    if (!bytes) return std::unexpected(std::string("the public key line is not the base64 of a key"));
    // A key must carry the "Ed" tag; "ED" is accepted only on signatures.
    if (bytes->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("the public key is not an Ed25519 key"));
    MinisignPublicKey key;
    // Offsets follow that layout: the id is bytes 2 to 9 and the key bytes 10 to 41.
    std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

Status verify_signature(std::string_view message, std::string_view signature_file, const MinisignPublicKey& key) {
    // Checked first so that every decode and verify below runs on an initialised library.
    if (!sodium_ready()) return fail("libsodium could not be initialised");
    auto lines = split_lines(signature_file, 4);
    if (!lines || lines->size() != 4) return fail("the signature is not four lines");
    if (!comment((*lines)[0], kUntrusted)) return fail("the signature's first line is not an untrusted comment");
    // 2 + 8 + 64 = 74 bytes: tag, key id and signature.
    auto signature = decode_exact((*lines)[1], 2 + 8 + crypto_sign_BYTES);
    if (!signature) return fail("the signature line is not the base64 of a signature");
    auto trusted = comment((*lines)[2], kTrusted);
    if (!trusted) return fail("the signature's third line is not a trusted comment");
    auto global = decode_exact((*lines)[3], crypto_sign_BYTES);
    if (!global) return fail("the global signature line is not the base64 of a signature");

    // The first two bytes choose what the signature covers.
    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") return fail("unknown signature algorithm");
    // A key id that differs is reported apart from a failed verify, so the error names the wrong
    // key.
    if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
        return fail("the signature was made with another key");
    const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

    int verified;
    if (algorithm == "ED") {
        // BLAKE2b with the largest 64-byte output and no key; an "ED" signature verifies only if
        // the signer hashed the same way.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), key.key.data());
    }
    // The trusted comment is checked only after the file signature verifies.
    if (verified != 0) return fail("the signature does not verify");

    // The trusted comment is signed together with the signature itself.
    std::string signed_comment(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
    // The global signature covers the 64 raw signature bytes followed by the trusted comment text,
    // with no separator between them.
    signed_comment.append(*trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return fail("the trusted comment's signature does not verify");
    return {};
}

}  // namespace host::update
