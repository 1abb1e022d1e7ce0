/*
 * Compiles a URL Pattern constructor string into a scheme, a host and a wildcard flag, and refuses
 * anything outside the subset. It then matches parsed URLs by exact scheme, by the absence of an
 * explicit port, and by host equality or, for a wildcard, host suffix.
 */
#include "ngu_canh/mau_url.hpp"


namespace {

// A scheme has a letter first, then letters, digits, '+', '-' or '.'.
bool la_chu_scheme(char c, bool dau) {
    const bool chu = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (dau) return chu;
    return chu || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::expected<MauUrl, std::string> MauUrl::bien_dich(std::string_view text) {
    auto tu_choi = [&](const char* ly_do) {
        return std::unexpected("URL pattern \"" + std::string(text) + "\" not supported: " + ly_do);
    };
    MauUrl mau;
    mau.van_ban_ = std::string(text);
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return tu_choi("no literal protocol");
    // Upper-case letters pass la_chu_scheme but are refused here, because the scheme is later
    // compared byte for byte with the parsed URL's scheme.
    for (std::size_t i = 0; i < sep; ++i)
        if (!la_chu_scheme(text[i], i == 0) || (text[i] >= 'A' && text[i] <= 'Z')) return tu_choi("protocol must be a lower-case literal");
    mau.scheme_ = std::string(text.substr(0, sep));
    std::string_view con = text.substr(sep + 3);

    const auto het_host = con.find_first_of("/?#");
    std::string_view host = con.substr(0, het_host);
    std::string_view duoi = het_host == std::string_view::npos ? std::string_view() : con.substr(het_host);
    if (host.find_first_of("@:") != std::string_view::npos) return tu_choi("user information and ports are not supported");
    if (host.starts_with("*.")) {
        mau.host_wildcard_ = true;
        host.remove_prefix(1);  // keep the '.'
    }
    // A bare "*." leaves "." here and is refused like an empty host.
    if (host.empty() || host == ".") return tu_choi("empty host");
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return tu_choi("host must be a lower-case literal, optionally after \"*.\"");
    }
    mau.host_ = std::string(host);

    // Path, query and fragment: left out, empty, "/" or "*" (for the path also
    // "/*"); each then matches anything.
    const auto hoi = duoi.find('?');
    const auto thang = duoi.find('#');
    const std::string_view path = duoi.substr(0, std::min(hoi, thang));
    if (!(path.empty() || path == "/" || path == "/*" || path == "*")) return tu_choi("only a wildcard path is supported");
    // A '?' that comes after '#' belongs to the fragment, so the query is checked only when the
    // '?' comes first.
    if (hoi != std::string_view::npos && (thang == std::string_view::npos || hoi < thang)) {
        const auto q = duoi.substr(hoi + 1, thang == std::string_view::npos ? std::string_view::npos : thang - hoi - 1);
        if (!(q.empty() || q == "*")) return tu_choi("only a wildcard query is supported");
    }
    if (thang != std::string_view::npos) {
        const auto f = duoi.substr(thang + 1);
        if (!(f.empty() || f == "*")) return tu_choi("only a wildcard fragment is supported");
    }
    return mau;
}

bool MauUrl::khop(const host::Url& url) const {
    if (url.scheme != scheme_) return false;
    if (url.port) return false;  // the pattern names no port: only the default one matches
    // The stored suffix starts with '.', so "*.ex.com" matches "a.ex.com" but not "ex.com"; the
    // length check also refuses a host equal to ".ex.com".
    if (host_wildcard_) return url.host.size() > host_.size() && url.host.ends_with(host_);
    return url.host == host_;
}

bool MauUrl::khop(std::string_view url) const {
    auto parsed = host::parse_url(url);
    // Text that does not parse as a URL never matches.
    return parsed && khop(*parsed);
}
