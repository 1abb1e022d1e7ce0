/*
 * Maps a request path to an embedded page through the caller's lookup. The path loses one trailing
 * slash, is percent-decoded and loses one leading slash. It is then tried under a fixed order of
 * keys, ending with /index.html.
 */
#include "platform/page_server.hpp"

namespace host {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Hex digits may be of either case; when either digit is invalid, the % is copied
                // as a plain byte.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<ServedPage> serve_page(std::string_view request_path, const PageLookup& lookup) {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // For "/docs/" the keys tried are /docs, /docs.html, /docs/index.html and then /index.html;
    // the first one found is served together with that key.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        if (auto bytes = lookup(key)) return ServedPage{key, std::move(*bytes)};
    }
    return std::nullopt;
}

}  // namespace host
