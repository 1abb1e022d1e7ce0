/*
 * Picks deep links out of launch arguments by the schemes in the settings, keeps a bounded history
 * of them and sends them to pages. deep_links_in does the filtering; KeptDeepLinks::keep appends
 * what it found under its mutex; handle_launch also emits kDeepLinkEvent.
 */
#include "platform/deep_links.hpp"

#include "platform/os.hpp"

namespace host {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_scheme(const std::string& arg, const std::string& scheme) {
    // The scheme must be followed by ':' and compared ASCII case-insensitively, so "myapp" matches
    // "MyApp:open" but neither "myapp" alone nor "myapp-x:y"; the size check keeps
    // arg[scheme.size()] in range.
    if (scheme.empty() || arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (ascii_lower(arg[i]) != ascii_lower(scheme[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> deep_link_schemes(const Json& settings) {
    std::vector<std::string> out;
    if (!settings.is_object()) return out;
    auto schemes = settings.find("schemes");
    if (schemes == settings.end() || !schemes->is_array()) return out;
    for (const auto& s : *schemes) {
        if (s.is_string()) out.push_back(s.get<std::string>());
    }
    return out;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
    std::vector<std::string> out;
    // Starts at index 1, skipping the first argument, and stops once kMaxDeepLinksPerLaunch links
    // are found.
    for (std::size_t i = 1; i < args.size() && out.size() < kMaxDeepLinksPerLaunch; ++i) {
        const auto& arg = args[i];
        if (arg.size() > kMaxDeepLinkBytes) continue;
        for (const auto& scheme : schemes) {
            if (has_scheme(arg, scheme)) {
                // The break makes each argument count at most once; a matching argument that is
                // not valid UTF-8 is dropped.
                if (os::is_valid_utf8(arg)) out.push_back(arg);
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> KeptDeepLinks::keep(const std::vector<std::string>& args) {
    auto found = deep_links_in(args, schemes_);
    std::lock_guard lock(mutex_);
    links_.insert(links_.end(), found.begin(), found.end());
    while (links_.size() > kMaxKeptDeepLinks) links_.pop_front();
    return found;
}

std::vector<std::string> KeptDeepLinks::take_own_launch(const std::vector<std::string>& args) { return keep(args); }

std::vector<std::string> KeptDeepLinks::handle_launch(App& app, const std::vector<std::string>& args) {
    auto found = keep(args);
    // A failed emission changes nothing for the launch: the window still
    // comes forward.
    if (!found.empty()) (void)app.emit(kDeepLinkEvent, Json(found));
    return found;
}

std::vector<std::string> KeptDeepLinks::links() const {
    std::lock_guard lock(mutex_);
    return {links_.begin(), links_.end()};
}

}  // namespace host
