#include "platform/deep_links.hpp"

namespace host {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_scheme(const std::string& arg, const std::string& scheme) {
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
    auto desktop = settings.find("desktop");
    if (desktop == settings.end() || !desktop->is_object()) return out;
    auto schemes = desktop->find("schemes");
    if (schemes == desktop->end() || !schemes->is_array()) return out;
    for (const auto& s : *schemes) {
        if (s.is_string()) out.push_back(s.get<std::string>());
    }
    return out;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        for (const auto& scheme : schemes) {
            if (has_scheme(args[i], scheme)) {
                out.push_back(args[i]);
                break;
            }
        }
    }
    return out;
}

}  // namespace host
