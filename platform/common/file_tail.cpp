// The tail of a file, read through the system's reader at offsets: the same
// on both systems.
#include "platform/os.hpp"

namespace os {

Status read_file_tail(const fs::path& path, std::uint64_t max_bytes, std::string& content) {
    content.clear();
    auto f = open_file_reader(path);
    if (!f) return std::unexpected(f.error());
    // A file cut short meanwhile gives what is left; one that grows gives no
    // more than was asked for.
    const std::uint64_t size = (*f)->size();
    const std::uint64_t want = size < max_bytes ? size : max_bytes;
    return (*f)->read_at(size - want, static_cast<std::size_t>(want), content);
}

}  // namespace os
