// The program's one URL parser: an absolute hierarchical address split like the
// URL standard does, with the standard's strictness for hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// An address split and normalised: scheme in lower case; for the special
// schemes (http, https, ws, wss, ftp, file) the host in lower case and an
// explicit default port removed; other schemes keep their host as written.
struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::string host;                   // a domain, or an IPv6 literal with its brackets
    std::optional<std::uint16_t> port;  // none, or a non-default port
    std::string path;                   // "/" when empty
    std::string query;                  // without '?'
    std::string fragment;               // without '#'
};

// None when the text is not an absolute hierarchical address ("scheme://")
// with a host the standard accepts. Hosts are held to a strict subset of it:
// a domain of ASCII letters, digits, '-', '.' and '_' (no percent-escapes, no
// code point the standard forbids), or a bracketed IPv6 address; a port of
// digits up to 65535.
std::optional<Url> parse_url(std::string_view text);

// The default port of a special scheme (80, 443, 21), none for others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether a scheme is one of the URL standard's special schemes.
bool is_special_scheme(std::string_view scheme);

}  // namespace host
