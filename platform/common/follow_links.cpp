/*
 * Walks a chain of links through the given reader until a name that is not a link.
 */
#include "follow_links.hpp"

namespace os {

Result<fs::path> follow_links(const fs::path& path, const LinkReader& read_link, const Error& too_many) {
    fs::path current = path;
    for (int followed = 0;; ++followed) {
        auto target = read_link(current);
        if (!target) return std::unexpected(target.error());
        if (!*target) return current;
        // After 40 followed links a non-link still returns; a 41st link fails.
        if (followed == kMaxLinksFollowed) return std::unexpected(too_many);
        current = (*target)->is_absolute() ? **target : current.parent_path() / **target;
    }
}

}  // namespace os
