// The host's local page server: maps a request path on the local page origin to
// a page of the embedded-page table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The local page origin: every host serves the embedded pages at
// <kLocalPageScheme>://<kLocalPageHost>/<page>.
inline constexpr const char* kLocalPageScheme = "vo";
inline constexpr const char* kLocalPageHost = "localhost";

struct ServedPage {
    std::string key;    // the table key that answered, e.g. "/index.html"
    std::string bytes;  // the decompressed page
};

using PageLookup = std::function<std::optional<std::string>(std::string_view key)>;

// Drops one trailing "/", decodes percent-escapes, drops the leading "/" (empty
// becomes "index.html"), then tries "/"+path, "/"+path+".html",
// "/"+path+"/index.html" and "/index.html" in turn.
std::optional<ServedPage> serve_page(std::string_view request_path, const PageLookup& lookup);

// Percent-decoding of a path; a malformed escape is kept as it stands.
std::string percent_decode(std::string_view text);

}  // namespace host
