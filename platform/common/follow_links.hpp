// The walk of os::resolve_links, the same on every system over the system's
// own reading of one link.
#pragma once

#include "platform/os.hpp"

#include <functional>
#include <optional>

namespace os {

// As many links as the Linux kernel follows before it gives up (ELOOP).
inline constexpr int kMaxLinksFollowed = 40;

// The target a link holds, as it holds it (relative or absolute); none when
// the path names no link or names nothing; or the error of the look-up.
using LinkReader = std::function<Result<std::optional<fs::path>>(const fs::path&)>;

// Follows links from `path` until a name that is no link: a relative target
// is read against the folder of the link that holds it. After
// kMaxLinksFollowed links, `too_many`.
Result<fs::path> follow_links(const fs::path& path, const LinkReader& read_link, const Error& too_many);

}  // namespace os
