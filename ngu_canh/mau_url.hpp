// URL patterns of the grant table, and the parsed form of a page's address.
//
// The grants use constructor strings of the URL Pattern standard. No C++
// library of it is packaged, so this is the small subset the grants need:
// a literal protocol, a literal host or one that starts with "*.", the default
// port only, and a path, query and fragment that are left out or "*" (which
// all match anything). Any other pattern is refused when it is compiled.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// An address split like the URL standard does for special schemes, normalised:
// scheme and host in lower case, an explicit default port removed.
struct DiaChiUrl {
    std::string scheme;
    std::string username;
    std::string password;
    std::string host;
    std::optional<std::uint16_t> port;  // none, or a non-default port
    std::string path;
    std::string query;     // without '?'
    std::string fragment;  // without '#'
};

// None when the text is not an absolute hierarchical address with a host.
std::optional<DiaChiUrl> phan_tich_url(std::string_view text);

// The default port of a special scheme (80, 443, 21, ...), none for others.
std::optional<std::uint16_t> cong_mac_dinh(std::string_view scheme);

class MauUrl {
public:
    static std::expected<MauUrl, std::string> bien_dich(std::string_view text);

    bool khop(const DiaChiUrl& url) const;
    bool khop(std::string_view url) const;
    const std::string& van_ban() const { return van_ban_; }

private:
    std::string van_ban_;
    std::string scheme_;
    std::string host_;        // literal host, or the suffix after "*" (starting with ".")
    bool host_wildcard_ = false;
};
