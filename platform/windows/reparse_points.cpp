#include "reparse_points.hpp"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace os::win {

namespace {

// The link's flag for a target relative to the link's folder.
constexpr std::uint32_t kRelativeLink = 1;

// The little-endian field at `at`, none past the end.
template <class T>
std::optional<T> field(std::string_view data, std::size_t at) {
    if (at > data.size() || data.size() - at < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, data.data() + at, sizeof(T));
    return value;
}

}  // namespace

std::optional<std::wstring> link_target(std::string_view data) {
    // Header: tag (4 bytes), length of what follows (2), reserved (2).
    if (data.size() < 8) return std::nullopt;
    const auto tag = field<std::uint32_t>(data, 0);
    const auto length = field<std::uint16_t>(data, 4);
    if (!tag || !length || *length > data.size() - 8) return std::nullopt;
    const std::string_view body = data.substr(8, *length);
    // Then the substitute name's offset and length, the print name's, in
    // bytes into the name buffer; a symbolic link has a flags word before it.
    std::size_t names_at = 0;
    bool relative = false;
    if (*tag == IO_REPARSE_TAG_SYMLINK) {
        const auto flags = field<std::uint32_t>(body, 8);
        if (!flags) return std::nullopt;
        relative = (*flags & kRelativeLink) != 0;
        names_at = 12;
    } else if (*tag == IO_REPARSE_TAG_MOUNT_POINT) {
        names_at = 8;
    } else {
        return std::nullopt;
    }
    if (body.size() < names_at) return std::nullopt;
    const auto offset = field<std::uint16_t>(body, 0);
    const auto size = field<std::uint16_t>(body, 2);
    if (!offset || !size || *size == 0 || *size % 2 != 0) return std::nullopt;
    const std::string_view names = body.substr(names_at);
    if (*offset > names.size() || names.size() - *offset < *size) return std::nullopt;
    std::wstring name(*size / 2, L'\0');
    std::memcpy(name.data(), names.data() + *offset, *size);
    if (name.find(L'\0') != std::wstring::npos) return std::nullopt;

    if (relative) return name;
    // An absolute name is a native one, "\??\" and the place.
    constexpr std::wstring_view native = L"\\??\\";
    if (!name.starts_with(native)) return std::nullopt;
    std::wstring rest = name.substr(native.size());
    const bool drive = rest.size() >= 3 && ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) &&
                       rest[1] == L':' && rest[2] == L'\\';
    if (drive) return rest;
    constexpr std::wstring_view unc = L"UNC\\";
    if (rest.size() > unc.size() && std::wstring_view(rest).substr(0, unc.size()) == unc)
        return L"\\\\" + rest.substr(unc.size());
    if (rest.empty()) return std::nullopt;
    return L"\\\\?\\" + rest;
}

}  // namespace os::win
