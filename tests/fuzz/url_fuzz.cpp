// Page addresses against the grant table's remote patterns: no address whose
// host lies outside the maker's domain ever matches, read by the shell's URL
// parser or by an independent reading of the raw text the way browsers split
// special URLs; a parsed address written out again parses to the same parts.
#include "kiem.hpp"
#include "ngu_canh/cai_dat_build.hpp"
#include "ngu_canh/mau_url.hpp"
#include "ngu_canh/quyen.hpp"
#include "platform/url.hpp"

#include <algorithm>

namespace {

const std::string kMien = cai_dat_build::kTenMienNhaSanXuat;

bool trong_mien(std::string_view host) { return host == kMien || host.ends_with("." + kMien); }

const std::vector<MauUrl>& cac_mau() {
    static const std::vector<MauUrl> mau = [] {
        std::vector<MauUrl> ra;
        for (const auto& tap : tap_quyen(cai_dat_build::kNguonNhaSanXuat, cai_dat_build::kTenMienNhaSanXuat))
            for (const auto& nguon : tap.nguon)
                if (nguon != "local") ra.push_back(MauUrl::bien_dich(nguon).value());
        return ra;
    }();
    return mau;
}

std::string chu_thuong(std::string_view s) {
    std::string ra(s);
    for (char& c : ra)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ra;
}

// The host as a browser reads a special URL: leading and trailing C0 controls
// and blanks dropped, tabs and line breaks removed, any run of '/' and '\'
// after the scheme skipped, the authority up to '/', '\', '?' or '#', the part
// after its last '@', without the port. Only for the plain hosts (letters,
// digits, '-', '.') that a pattern can match.
std::optional<std::string> host_trinh_duyet(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string s;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    const auto hai_cham = s.find(':');
    if (hai_cham == std::string::npos) return std::nullopt;
    std::size_t i = hai_cham + 1;
    while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
    std::string authority = s.substr(i, s.find_first_of("/\\?#", i) - i);
    if (const auto a = authority.rfind('@'); a != std::string::npos) authority.erase(0, a + 1);
    if (const auto c = authority.rfind(':'); c != std::string::npos) authority.erase(c);
    return chu_thuong(authority);
}

std::string viet_lai(const host::Url& u) {
    std::string s = u.scheme + "://";
    if (!u.username.empty() || !u.password.empty()) {
        s += u.username;
        if (!u.password.empty()) s += ":" + u.password;
        s += "@";
    }
    s += u.host;
    if (u.port) s += ":" + std::to_string(*u.port);
    s += u.path;
    if (!u.query.empty()) s += "?" + u.query;
    if (!u.fragment.empty()) s += "#" + u.fragment;
    return s;
}

bool cung_phan(const host::Url& a, const host::Url& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = van_ban(data, size);
    const auto url = host::parse_url(text);
    if (url) {
        KIEM(url->scheme == chu_thuong(url->scheme));
        KIEM(!host::is_special_scheme(url->scheme) || url->host == chu_thuong(url->host));
        KIEM(!url->path.empty());
        KIEM(!url->port || url->port != host::default_port(url->scheme));
        const auto lai = host::parse_url(viet_lai(*url));
        KIEM(lai && cung_phan(*lai, *url));
    }
    for (const MauUrl& mau : cac_mau()) {
        if (!mau.khop(text)) continue;
        KIEM(url && mau.khop(*url));
        KIEM(url->scheme == "https" && !url->port);
        KIEM(trong_mien(url->host));
        const auto host = host_trinh_duyet(text);
        KIEM(host && *host == url->host);
    }
    return 0;
}
