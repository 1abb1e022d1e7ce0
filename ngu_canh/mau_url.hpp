// URL patterns of the grant table, matched against addresses parsed by the
// program's one URL parser (platform/url.hpp).
//
// The grants use constructor strings of the URL Pattern standard. No C++
// library of it is packaged, so this is the small subset the grants need:
// a literal protocol, a literal host or one that starts with "*.", the default
// port only, and a path, query and fragment that are left out or "*" (which
// all match anything). Any other pattern is refused when it is compiled.
#pragma once

#include "platform/url.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

class MauUrl {
public:
    static std::expected<MauUrl, std::string> bien_dich(std::string_view text);

    bool khop(const host::Url& url) const;
    bool khop(std::string_view url) const;
    const std::string& van_ban() const { return van_ban_; }

private:
    std::string van_ban_;
    std::string scheme_;
    std::string host_;        // literal host, or the suffix after "*" (starting with ".")
    bool host_wildcard_ = false;
};
