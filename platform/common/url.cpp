/*
 * Parses absolute URLs that have a "//" authority into the scheme, user info, host, port, path,
 * query and fragment of a Url. parse_url checks and lowercases the scheme and decides whether it
 * is special. It then cuts off the authority, the user info and the port, and hands the host to
 * parse_host. parse_host validates bracketed IPv6 through ipv6_address and ipv4_tail, lowercases
 * special hosts and limits them to domain characters, and lets other hosts keep any printable
 * character the standard allows. A port equal to the scheme's default is dropped, and text with no
 * "//" after the scheme is refused.
 */
#include "platform/url.hpp"

#include <algorithm>
#include <charconv>

namespace host {

namespace {

// Lowercases ASCII by hand, so the result does not depend on the C locale; bytes outside A to Z
// pass unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool scheme_char(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Dotted IPv4 as the tail of an IPv6 address: four decimal parts up to 255.
bool ipv4_tail(std::string_view text) {
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // Empty parts, parts of more than three digits and leading zeros are refused: "01" fails
        // and "0" passes.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
        unsigned value = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars must consume the whole part, so a sign or a letter fails.
        if (ec != std::errc{} || p != part.data() + part.size() || value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // Three or five parts fail: "1.2.3" counts 3.
    return parts == 4;
}

// The text between the brackets: at most eight groups of one to four hex
// digits, "::" once at most for a run of zero groups, an IPv4 tail counting as two.
bool ipv6_address(std::string_view text) {
    const auto gap = text.find("::");
    // A second "::" fails, including an overlapping one: ":::" finds another at gap + 1.
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
    auto count = [](std::string_view side, bool last_side, int& groups) {
        if (side.empty()) return true;
        while (true) {
            const auto colon = side.find(':');
            const std::string_view group = side.substr(0, colon);
            // Only the last group of the right-hand side may be dotted IPv4, which stands for two
            // groups.
            if (colon == std::string_view::npos && last_side && group.find('.') != std::string_view::npos) {
                if (!ipv4_tail(group)) return false;
                groups += 2;
                return true;
            }
            if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), hex_digit)) return false;
            ++groups;
            if (colon == std::string_view::npos) return true;
            side.remove_prefix(colon + 1);
        }
    };
    int groups = 0;
    // Without "::", all eight groups must be written.
    if (gap == std::string_view::npos) return count(text, true, groups) && groups == 8;
    // With "::" at most seven groups may be written, so the gap stands for at least one zero
    // group: "1::2" counts 2, and an empty side, as in "::1", counts nothing.
    return count(text.substr(0, gap), false, groups) && count(text.substr(gap + 2), true, groups) && groups <= 7;
}

bool domain_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; }

// A host of a scheme without the standard's domain rules: printable ASCII
// outside the code points the standard forbids in any host.
bool opaque_host_char(char c) {
    if (c <= ' ' || c >= 0x7f) return false;
    constexpr std::string_view forbidden = "#/:<>?@[\\]^|%";
    return forbidden.find(c) == std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        // At least three characters: both brackets and something inside. The result keeps the
        // brackets and is lowercased.
        if (text.size() < 3 || text.back() != ']' || !ipv6_address(text.substr(1, text.size() - 2))) return std::nullopt;
        return lower(text);
    }
    if (!special) {
        // Non-special hosts are kept as written, case included.
        if (!std::all_of(text.begin(), text.end(), opaque_host_char)) return std::nullopt;
        return std::string(text);
    }
    std::string host = lower(text);
    // Checked after lowercasing, so capital letters pass; any other character outside letters,
    // digits, '-', '.' and '_' fails, percent-escapes included.
    if (!std::all_of(host.begin(), host.end(), domain_char)) return std::nullopt;
    return host;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<Url> parse_url(std::string_view text) {
    Url url;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!scheme_char(text[i], i == 0)) return std::nullopt;
    url.scheme = lower(text.substr(0, colon));
    const bool special = is_special_scheme(url.scheme);
    std::string_view rest = text.substr(colon + 1);
    // Special schemes treat '\' like '/', as browsers do.
    auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    // Every scheme needs two slashes after the colon, so "mailto:x" is refused.
    if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);

    // The authority ends at the first path, query or fragment delimiter; for special schemes a
    // backslash ends it too.
    const auto authority_end = rest.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The last '@' splits the user info from the host, so "a@b@h" gives the user info "a@b"; the
    // first ':' in it separates username from password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const auto separator = info.find(':');
        url.username = std::string(info.substr(0, separator));
        if (separator != std::string_view::npos) url.password = std::string(info.substr(separator + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    // The port is after the last ':' unless that ':' is inside an IPv6 literal.
    if (auto c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
        host_text = authority.substr(0, c);
        port_text = authority.substr(c + 1);
    }
    auto parsed_host = parse_host(host_text, special);
    if (!parsed_host) return std::nullopt;
    url.host = std::move(*parsed_host);
    // An empty port after ':' is accepted and sets no port.
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || p != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
        const auto standard = default_port(url.scheme);
        if (!standard || *standard != value) url.port = static_cast<std::uint16_t>(value);
    }

    const auto question = rest.find('?');
    const auto hash = rest.find('#');
    // npos is the largest size_t, so min picks whichever delimiter comes first, or takes the whole
    // rest.
    url.path = std::string(rest.substr(0, std::min(question, hash)));
    if (url.path.empty()) url.path = "/";
    // A '?' that comes after the '#' belongs to the fragment, not to a query.
    if (question != std::string_view::npos && (hash == std::string_view::npos || question < hash))
        url.query = std::string(
            rest.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1));
    if (hash != std::string_view::npos) url.fragment = std::string(rest.substr(hash + 1));
    return url;
}

}  // namespace host
