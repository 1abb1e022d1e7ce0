// The names write_file_atomic writes under before its rename, on every system,
// and the removal of those a process left when it ended before the rename.
#include "platform/os.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace os {

namespace {

using Char = fs::path::value_type;
using View = std::basic_string_view<Char>;

constexpr Char kTempMark[] = {'.', 't', 'm', 'p', '-'};
constexpr std::size_t kDigits = 16;

bool lower_hex(View text) {
    return text.size() == kDigits && std::all_of(text.begin(), text.end(), [](Char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "<target>.tmp-<16 lowercase hex digits>", compared on the system's own characters.
bool is_temp_name(View name, View target) {
    if (!name.starts_with(target)) return false;
    name.remove_prefix(target.size());
    const View mark(kTempMark, std::size(kTempMark));
    if (!name.starts_with(mark)) return false;
    name.remove_prefix(mark.size());
    return lower_hex(name);
}

std::mutex numbers_mutex;
std::function<std::uint64_t()> numbers;

}  // namespace

fs::path atomic_write_temp(const fs::path& path, std::uint64_t n) {
    std::string digits(kDigits, '0');
    for (std::size_t i = kDigits; i-- > 0; n >>= 4) digits[i] = "0123456789abcdef"[n & 15];
    fs::path temp = path;
    temp += ".tmp-" + digits;
    return temp;
}

std::uint64_t next_atomic_write_number() {
    {
        std::lock_guard lock(numbers_mutex);
        if (numbers) return numbers();
    }
    std::uint64_t n = 0;
    random_bytes(&n, sizeof n);
    return n;
}

void set_atomic_write_numbers(std::function<std::uint64_t()> source) {
    std::lock_guard lock(numbers_mutex);
    numbers = std::move(source);
}

std::size_t remove_atomic_write_leftovers(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path target = path.filename();
    std::error_code ec;
    std::size_t removed = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (!is_temp_name(entry.filename().native(), target.native())) continue;
        // The writer makes plain files only: a folder or a link of that name is not its own.
        std::error_code kind;
        if (!fs::is_regular_file(it->symlink_status(kind)) || kind) continue;
        if (remove_file(entry)) ++removed;
    }
    return removed;
}

}  // namespace os
