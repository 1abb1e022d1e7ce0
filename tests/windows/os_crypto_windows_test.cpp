// The Windows OS layer's cryptography and process words under wine: DPAPI for
// the token at rest (also through the shell's sealed form), SHA-256 with
// BCrypt, base64, error kinds, the process id and the system words.
#include "platform/os.hpp"
#include "platform/os_crypto.hpp"
#include "src/bao_ve_token.hpp"
#include "src/canh_may_chay/may_chay.hpp"
#include "test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

namespace fs = std::filesystem;
using testhost::TempDir;

// ------------------------------------------------------------------ DPAPI

TEST(WindowsProtection, RoundTripForTheCurrentUser) {
    TempDir dir;
    const fs::path key_store = dir / "key";
    struct Case {
        const char* name;
        std::string plain;
    } cases[] = {
        {"ascii token", "eyJhbGciOi.abc-123_XYZ"},
        {"vietnamese", "m\xE1\xBA\xADt kh\xE1\xBA\xA9u"},
        {"NUL inside", std::string("a\0b", 3)},
        {"one byte", "x"},
        {"64 KiB", std::string(65536, 'k')},
    };
    for (const auto& c : cases) {
        auto sealed = os::protect_for_user(c.plain, key_store);
        ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().text();
        // Only plain texts of eight bytes or more are looked for in the sealed bytes: a one-byte
        // text such as "x" can turn up in any blob by chance, so a match there would prove
        // nothing.
        if (c.plain.size() >= 8) {
            EXPECT_EQ(sealed->find(c.plain), std::string::npos) << c.name << ": the plain text shows in the sealed bytes";
        }
        auto opened = os::unprotect_for_user(*sealed, key_store);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
        EXPECT_EQ(*opened, c.plain) << c.name;
        // The system keeps the user's key: another key store opens it too, or
        // none at all, and no key file is ever written.
        EXPECT_EQ(os::unprotect_for_user(*sealed, dir / "other").value_or("?"), c.plain) << c.name;
        // With std::nullopt no key store is named at all, yet the blob still opens, since DPAPI
        // holds the user's key itself.
        EXPECT_EQ(os::unprotect_for_user(*sealed, std::nullopt).value_or("?"), c.plain) << c.name;
    }
    auto without_place = os::protect_for_user("no place", std::nullopt);
    ASSERT_TRUE(without_place) << without_place.error().text();
    EXPECT_EQ(os::unprotect_for_user(*without_place, key_store).value_or("?"), "no place");
    // The key store path was passed to every seal and open above, and the file is still absent: no
    // call here wrote it.
    EXPECT_FALSE(os::exists(key_store));
    // Two seals of the same text differ (fresh salt), both open.
    EXPECT_NE(os::protect_for_user("same", key_store).value(), os::protect_for_user("same", key_store).value());
}

TEST(WindowsProtection, ChangedOrForeignBytesAreInvalidData) {
    TempDir dir;
    const auto sealed = os::protect_for_user("the token", dir / "key").value();
    // More than 40 bytes keeps every edit below inside the blob: the last-byte flip, the 32 flips
    // from the end, and the cut in half.
    ASSERT_GT(sealed.size(), 40u);
    auto flipped = [&](std::size_t at) {
        std::string s = sealed;
        // XOR with 0x01 flips the lowest bit, so the changed byte always differs from the
        // original, whatever its value.
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"random bytes", std::string(sealed.size(), '\x5a')},
        {"last byte changed", flipped(sealed.size() - 1)},
        {"cut short", sealed.substr(0, sealed.size() - 1)},
        {"cut in half", sealed.substr(0, sealed.size() / 2)},
    };
    for (const auto& c : cases) {
        auto opened = os::unprotect_for_user(c.bytes, dir / "key");
        ASSERT_FALSE(opened) << c.name << " opened as \"" << opened.value_or("") << "\"";
        // Every failure here, from an empty string to a truncated blob, must come back as
        // invalid_data and not as another kind.
        EXPECT_EQ(opened.error().kind(), os::ErrorKind::invalid_data) << c.name << ": " << opened.error().text();
    }
    // The blob ends with the cipher text and its signature: any change there
    // is caught. (Some header bytes, such as the provider's name, are not
    // covered by the signature, so a change there may still open.)
    for (std::size_t back = 1; back <= 32; ++back) {
        // back runs from 1 to 32, so each of the last 32 bytes is flipped in turn; every one of
        // those blobs must fail to open.
        auto opened = os::unprotect_for_user(flipped(sealed.size() - back), dir / "key");
        EXPECT_FALSE(opened) << "byte " << back << " from the end changed, opened as \"" << opened.value_or("") << "\"";
    }
}

// The shell's sealed form on Windows: "vo1:" and the base64 of the DPAPI blob;
// a changed value reads as the empty token, a plain one as it is.
TEST(WindowsProtection, TheShellsTokenAtRest) {
    TempDir dir;
    const std::optional<fs::path> key = dir / "key";
    const auto stored = bao_ve_token("t\xE1\xBB\x9D-token", key).value();
    ASSERT_TRUE(stored.starts_with("vo1:"));
    EXPECT_EQ(mo_token(stored, key), "t\xE1\xBB\x9D-token");
    // An empty token is stored as the empty string, without the "vo1:" prefix.
    EXPECT_EQ(bao_ve_token("", key).value(), "");

    // substr(4) skips the four characters of "vo1:" so that only the base64 of the blob is
    // decoded.
    auto blob = os::base64_decode(std::string_view(stored).substr(4)).value();
    // The fifth byte from the end lies in the tail that the previous test shows is covered by the
    // signature, so flipping bit 0x10 there makes the blob fail to open.
    blob[blob.size() - 5] = static_cast<char>(blob[blob.size() - 5] ^ 0x10);
    const std::string changed = "vo1:" + os::base64_encode(blob);
    struct Case {
        const char* name;
        std::string stored;
        std::string token;
    } cases[] = {
        {"changed blob", changed, ""},
        {"not base64", "vo1:@@@", ""},
        {"prefix only", "vo1:", ""},
        {"plain token from before sealing", "plain-token", "plain-token"},
    };
    // For a prefixed value that cannot be opened or decoded, mo_token gives the empty token; a
    // value without the prefix comes back unchanged.
    for (const auto& c : cases) EXPECT_EQ(mo_token(c.stored, key), c.token) << c.name;
}

// ------------------------------------------------------------------ SHA-256

TEST(WindowsSha256, FileDigests) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        const char* hex;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a's, many reads", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The file name holds a non-ASCII character, so sha256_file_hex must open the file through
        // its wide path.
        fs::path file = dir.path() / fs::path(L"n\u00FAt-");
        file += c.name;
        testhost::ghi_tep(file, c.content);
        auto hex = os::sha256_file_hex(file);
        ASSERT_TRUE(hex) << c.name << ": " << hex.error().text();
        EXPECT_EQ(*hex, c.hex) << c.name;
    }
    auto missing = os::sha256_file_hex(dir / "none.exe");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found()) << missing.error().text();
    // A directory in place of a file also fails; only the failure is checked, not its kind.
    EXPECT_FALSE(os::sha256_file_hex(dir.path()));
}

// ------------------------------------------------------------------ base64

TEST(WindowsBase64, StandardAlphabetWithPadding) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}, {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        // Each case is checked both ways. For example, "\xFB\xFF" is 11111011 11111111; its 6-bit
        // groups 111110, 111111 and 1111 padded with 00 are 62, 63 and 60, which gives "+/8" and
        // one "=".
        EXPECT_EQ(os::base64_encode(c.bytes), c.text);
        EXPECT_EQ(os::base64_decode(c.text), c.bytes) << c.text;
    }
    // Decoding is strict: it refuses missing or partial padding, leading whitespace, a trailing
    // newline, a stray "=", the URL-safe "-_" letters, other symbols, and padding followed by more
    // data.
    for (const char* bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9v=", "-_8=", "Zm9v!", "Zg==Zg=="})
        EXPECT_FALSE(os::base64_decode(bad)) << bad;
}

// ------------------------------------------------------------------ errors, process, words

TEST(WindowsErrors, KindsFromSystemNumbersAndBack) {
    struct Case {
        unsigned long code;
        os::ErrorKind kind;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, os::ErrorKind::not_found},     {ERROR_PATH_NOT_FOUND, os::ErrorKind::not_found},
        {ERROR_ALREADY_EXISTS, os::ErrorKind::already_exists}, {ERROR_FILE_EXISTS, os::ErrorKind::already_exists},
        {ERROR_INVALID_PARAMETER, os::ErrorKind::invalid_argument},
        {ERROR_INVALID_DATA, os::ErrorKind::invalid_data},
        {ERROR_NO_UNICODE_TRANSLATION, os::ErrorKind::illegal_byte_sequence},
        {WAIT_TIMEOUT, os::ErrorKind::timed_out},             {WSAETIMEDOUT, os::ErrorKind::timed_out},
        {ERROR_FILE_TOO_LARGE, os::ErrorKind::too_large},     {ERROR_ACCESS_DENIED, os::ErrorKind::other},
    };
    // Two system codes can give one kind, such as WAIT_TIMEOUT and WSAETIMEDOUT for timed_out; a
    // code with no kind of its own, such as ERROR_ACCESS_DENIED, gives other.
    for (const auto& c : cases) EXPECT_EQ(os::error_from(static_cast<int>(c.code)).kind(), c.kind) << c.code;
    // Every kind except other must round-trip through error_of, with a non-empty message and UTF-8
    // text.
    for (auto kind : {os::ErrorKind::not_found, os::ErrorKind::already_exists, os::ErrorKind::is_a_directory,
                      os::ErrorKind::invalid_argument, os::ErrorKind::invalid_data,
                      os::ErrorKind::illegal_byte_sequence, os::ErrorKind::io, os::ErrorKind::timed_out,
                      os::ErrorKind::too_large}) {
        const auto e = os::error_of(kind);
        EXPECT_EQ(e.kind(), kind) << e.text();
        EXPECT_FALSE(e.message.empty()) << static_cast<int>(kind);
        EXPECT_TRUE(os::is_valid_utf8(e.text())) << e.text();
    }
}

TEST(WindowsProcessWords, IdAndSystemWords) {
    // os::process_id must match the id the system reports for this process.
    EXPECT_EQ(os::process_id(), ::GetCurrentProcessId());
    EXPECT_EQ(os::system_word(), "windows");
    EXPECT_EQ(os::cpu_word(), "x86_64");
    // The engine package's folder and runtime on this system.
    EXPECT_EQ(kThuMucNenTang, "windows_x64");
    EXPECT_EQ(kTenNode, "node.exe");
    // A lone surrogate in a file name (NTFS allows one) becomes U+FFFD.
    const std::wstring name{L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDC00)};
    EXPECT_EQ(os::path_text(fs::path(name)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // U+1F600 is a surrogate pair in a Windows path; it must come out as one 4-byte UTF-8
    // sequence, not as two replacement characters.
    EXPECT_EQ(os::path_text(fs::path(L"C:\\d\u1EEF\\\U0001F600")), "C:\\d\xE1\xBB\xAF\\\xF0\x9F\x98\x80");
}

}  // namespace
