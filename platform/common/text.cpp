// Text helpers of the OS interface that are the same on every system: the one
// UTF-8 decoder of the program and Unicode white space.
#include "platform/os.hpp"

#include <cstdint>
#include <cstring>

namespace os {

namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 0 when none starts
// there. `prefix` gets how many of its bytes could still begin one (the
// maximal subpart that one U+FFFD replaces), at least 1.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& prefix) {
    const auto c = static_cast<unsigned char>(s[i]);
    prefix = 1;
    if (c < 0x80) return 1;
    std::size_t length;
    // The range of the second byte narrows for E0, ED, F0 and F4 so that
    // overlong forms, surrogates and values past U+10FFFF never pass.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const auto d = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (d < low || d > high) : (d & 0xC0) != 0x80) return 0;
        prefix = k + 1;
    }
    return length;
}

// Whether the 8 bytes at `p` are all ASCII: most text is, and logs are long.
bool ascii8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto n = text.size();
    while (i < n) {
        if (i + 8 <= n && ascii8(text.data() + i)) {
            i += 8;
            continue;
        }
        std::size_t prefix;
        const std::size_t length = sequence_length(text, i, prefix);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t prefix;
        if (const std::size_t length = sequence_length(bytes, i, prefix)) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += prefix;
        }
    }
    return out;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    std::size_t prefix;
    return sequence_length(text, i, prefix);
}

namespace {

// White space as Unicode defines it beyond ASCII's.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t trailing_unicode_space(std::string_view text) {
    if (text.empty()) return 0;
    if (ascii_space(text.back())) return 1;
    for (auto space : kWideSpaces)
        if (text.ends_with(space)) return space.size();
    return 0;
}

}  // namespace

std::size_t leading_unicode_space(std::string_view text) {
    if (text.empty()) return 0;
    if (ascii_space(text.front())) return 1;
    for (auto space : kWideSpaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

std::string trim_unicode_space(std::string_view text) {
    while (auto n = leading_unicode_space(text)) text.remove_prefix(n);
    while (auto n = trailing_unicode_space(text)) text.remove_suffix(n);
    return std::string(text);
}

}  // namespace os
