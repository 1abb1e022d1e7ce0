#include "ngu_canh/mau_url.hpp"

#include <algorithm>
#include <charconv>

namespace {

std::string thuong(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool la_chu_scheme(char c, bool dau) {
    const bool chu = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (dau) return chu;
    return chu || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A host in lower case: an IPv6 literal whole in its brackets (hexadecimal
// digits, ':' and the '.' of an embedded IPv4 address), or letters, digits,
// '-', '.', '_' and percent-escapes left as they stand, which can never equal a
// literal domain. A ':' or a bracket anywhere else is a host browsers refuse.
bool host_hop_le(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return std::all_of(host.begin() + 1, host.end() - 1, [](unsigned char c) {
            return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
        });
    }
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '%' || c == '_';
    });
}

}  // namespace

std::optional<std::uint16_t> cong_mac_dinh(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<DiaChiUrl> phan_tich_url(std::string_view text) {
    DiaChiUrl url;
    const auto hai_cham = text.find(':');
    if (hai_cham == std::string_view::npos || hai_cham == 0) return std::nullopt;
    for (std::size_t i = 0; i < hai_cham; ++i)
        if (!la_chu_scheme(text[i], i == 0)) return std::nullopt;
    url.scheme = thuong(text.substr(0, hai_cham));
    std::string_view con = text.substr(hai_cham + 1);
    // Special schemes treat '\' like '/', as browsers do.
    auto la_gach = [](char c) { return c == '/' || c == '\\'; };
    if (con.size() < 2 || !la_gach(con[0]) || !la_gach(con[1])) return std::nullopt;
    con.remove_prefix(2);

    const auto het_authority = con.find_first_of("/\\?#");
    std::string_view authority = con.substr(0, het_authority);
    con = het_authority == std::string_view::npos ? std::string_view() : con.substr(het_authority);

    if (auto a_cong = authority.rfind('@'); a_cong != std::string_view::npos) {
        const std::string_view info = authority.substr(0, a_cong);
        const auto hai = info.find(':');
        url.username = std::string(info.substr(0, hai));
        if (hai != std::string_view::npos) url.password = std::string(info.substr(hai + 1));
        authority.remove_prefix(a_cong + 1);
    }
    std::string_view host = authority;
    std::string_view cong;
    // The port is after the last ':' unless that ':' is inside an IPv6 literal.
    if (auto c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
        host = authority.substr(0, c);
        cong = authority.substr(c + 1);
    }
    url.host = thuong(host);
    if (!host_hop_le(url.host)) return std::nullopt;
    if (!cong.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(cong.data(), cong.data() + cong.size(), value);
        if (ec != std::errc{} || p != cong.data() + cong.size() || value > 65535) return std::nullopt;
        const auto mac_dinh = cong_mac_dinh(url.scheme);
        if (!mac_dinh || *mac_dinh != value) url.port = static_cast<std::uint16_t>(value);
    }

    const auto hoi = con.find('?');
    const auto thang = con.find('#');
    url.path = std::string(con.substr(0, std::min(hoi, thang)));
    if (url.path.empty()) url.path = "/";
    if (hoi != std::string_view::npos && (thang == std::string_view::npos || hoi < thang))
        url.query = std::string(con.substr(hoi + 1, thang == std::string_view::npos ? std::string_view::npos : thang - hoi - 1));
    if (thang != std::string_view::npos) url.fragment = std::string(con.substr(thang + 1));
    return url;
}

std::expected<MauUrl, std::string> MauUrl::bien_dich(std::string_view text) {
    auto tu_choi = [&](const char* ly_do) {
        return std::unexpected("URL pattern \"" + std::string(text) + "\" not supported: " + ly_do);
    };
    MauUrl mau;
    mau.van_ban_ = std::string(text);
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return tu_choi("no literal protocol");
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

bool MauUrl::khop(const DiaChiUrl& url) const {
    if (url.scheme != scheme_) return false;
    if (url.port) return false;  // the pattern names no port: only the default one matches
    if (host_wildcard_) return url.host.size() > host_.size() && url.host.ends_with(host_);
    return url.host == host_;
}

bool MauUrl::khop(std::string_view url) const {
    auto parsed = phan_tich_url(url);
    return parsed && khop(*parsed);
}
