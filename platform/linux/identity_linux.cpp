#include "identity_linux.hpp"

#include "platform/os.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace os {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first line of a small system file, without its line end; none when the
// file cannot be read. One value a line: a line feed inside a value would
// shift the lines that follow it.
std::optional<std::string> first_line(const fs::path& path) {
    auto content = read_file(path);
    if (!content) return std::nullopt;
    std::string line = content->substr(0, content->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// /etc/machine-id as a GUID: 32 hexadecimal digits, less one final line feed.
std::optional<std::string> machine_id_as_guid(const fs::path& path) {
    auto content = read_file(path);
    if (!content) return std::nullopt;
    std::string_view id(*content);
    if (id.ends_with('\n')) id.remove_suffix(1);
    if (id.size() != 32 || !std::all_of(id.begin(), id.end(), is_hex)) return std::nullopt;
    std::string guid;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) guid += '-';
        guid += ascii_lower(id[i]);
    }
    return guid;
}

// Names under `folder`, in byte order; none when it cannot be listed.
std::vector<std::string> sorted_entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Block devices that are no disk of this machine: loop, RAM, compressed RAM,
// device-mapper and software-RAID devices, and optical and floppy drives,
// which Windows does not list among its disk drives either.
bool is_whole_disk(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kNot{"loop", "ram", "zram", "dm-", "md", "sr", "fd"};
    return std::none_of(kNot.begin(), kNot.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// udev's ID_SERIAL_SHORT for the block device numbered "major:minor".
std::optional<std::string> udev_serial(const fs::path& root, const std::string& numbers) {
    auto content = read_file(root / "run/udev/data" / ("b" + numbers));
    if (!content) return std::nullopt;
    constexpr std::string_view kKey = "E:ID_SERIAL_SHORT=";
    std::string_view rest(*content);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (line.starts_with(kKey)) return std::string(line.substr(kKey.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string first_disk_serial(const fs::path& root) {
    const fs::path block = root / "sys/block";
    for (const auto& name : sorted_entries(block)) {
        if (!is_whole_disk(name)) continue;
        const fs::path disk = block / name;
        for (const char* file : {"serial", "device/serial"})
            if (auto serial = first_line(disk / file); serial && !serial->empty()) return *serial;
        if (auto numbers = first_line(disk / "dev"))
            if (auto serial = udev_serial(root, *numbers)) return *serial;
        return "";  // the first disk only, as Windows' disk 0
    }
    return "";
}

std::string product_uuid(const fs::path& root) {
    std::string uuid = first_line(root / "sys/class/dmi/id/product_uuid").value_or("");
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), ascii_upper);
    return uuid;
}

// "aa:bb:..." with at least one digit that is not zero.
bool is_usable_mac(std::string_view mac) {
    if (mac.empty()) return false;
    bool non_zero = false;
    for (char c : mac) {
        if (c == ':') continue;
        if (!is_hex(c)) return false;
        if (c != '0') non_zero = true;
    }
    return non_zero;
}

std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string first_physical_mac(const fs::path& root) {
    const fs::path net = root / "sys/class/net";
    // (interface index, address) of every physical adapter with a usable one.
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const auto& name : sorted_entries(net)) {
        const fs::path adapter = net / name;
        std::error_code ec;
        // Virtual adapters (loopback, bridges, tunnels, veth) have no device.
        if (!fs::exists(fs::symlink_status(adapter / "device", ec))) continue;
        auto index = decimal(first_line(adapter / "ifindex"));
        auto address = first_line(adapter / "address");
        if (!index || !address || !is_usable_mac(*address)) continue;
        std::transform(address->begin(), address->end(), address->begin(), ascii_upper);
        found.emplace_back(*index, std::move(*address));
    }
    if (found.empty()) return "";
    return std::min_element(found.begin(), found.end())->second;
}

class LinuxIdentitySources final : public IdentitySources {
public:
    explicit LinuxIdentitySources(fs::path root) : root_(std::move(root)) {}

    std::optional<std::string> machine_guid_output() override {
        for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id"})
            if (auto guid = machine_id_as_guid(root_ / file)) return "    MachineGuid    REG_SZ    " + *guid + "\n";
        return std::nullopt;
    }

    std::optional<std::string> hardware_output() override {
        return first_disk_serial(root_) + "\n" + product_uuid(root_) + "\n" + first_physical_mac(root_) + "\n";
    }

    std::optional<std::string> kernel_host_name() override {
        utsname names{};
        if (::uname(&names) != 0) return std::nullopt;
        std::string name = names.nodename;
        // "(none)" is the kernel's own word for a machine never given a name.
        if (name.empty() || name == "(none)") return std::nullopt;
        return name;
    }

private:
    fs::path root_;
};

}  // namespace

std::unique_ptr<IdentitySources> linux_identity_sources(fs::path root) {
    return std::make_unique<LinuxIdentitySources>(std::move(root));
}

IdentitySources& system_identity_sources() {
    static const auto sources = linux_identity_sources("/");
    return *sources;
}

}  // namespace os
