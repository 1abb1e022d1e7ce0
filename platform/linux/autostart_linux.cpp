#include "autostart_linux.hpp"


namespace host::linux_host {

namespace {

std::optional<std::filesystem::path> config_home(const os::Environment& env) {
    if (auto value = env.get("XDG_CONFIG_HOME"); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    auto home = env.get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home) / ".config";
}

// Start at log-on where it cannot be had (no configuration folder, the program
// not found): nothing starts with the session, and turning it on or off
// answers why. Nothing at start needs it, so the program goes on without it.
class UnavailableAutostart final : public host::Autostart {
public:
    explicit UnavailableAutostart(std::string why) : why_(std::move(why)) {}
    Result<bool> is_enabled() override { return false; }
    Status enable() override { return std::unexpected(why_); }
    Status disable() override { return std::unexpected(why_); }

private:
    std::string why_;
};

class AutostartFacility final : public host::Facility {
public:
    explicit AutostartFacility(std::vector<std::string> args) : args_(std::move(args)) {}
    std::string_view name() const override { return "autostart"; }
    Status init(App& app) override {
        app.manage<host::Autostart>(make(app));
        return {};
    }

private:
    std::shared_ptr<host::Autostart> make(App& app) const {
        auto entry = autostart_entry_path(os::process_environment(), app.context().identifier);
        if (!entry) return std::make_shared<UnavailableAutostart>("autostart: no configuration folder for this user");
        std::error_code ec;
        auto exec = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::make_shared<UnavailableAutostart>("autostart: cannot find the program: " + ec.message());
        return std::make_shared<XdgAutostart>(*entry, exec, app.context().product_name, args_);
    }

    std::vector<std::string> args_;
};

}  // namespace

std::string quote_exec_argument(const std::string& argument) {
    // Reserved characters force double quotes. Inside them ", `, $ and \ take a
    // backslash, and the value's own string escaping then doubles every
    // backslash, so a literal backslash is written as four. '%' starts a field
    // code the launcher would expand, so it is doubled.
    const bool needs = argument.empty() || argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string out;
    for (char c : argument) {
        if (c == '%') {
            out += "%%";
        } else if (needs && c == '\\') {
            out += "\\\\\\\\";
        } else if (needs && (c == '"' || c == '`' || c == '$')) {
            out += "\\\\";
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return needs ? "\"" + out + "\"" : out;
}

XdgAutostart::XdgAutostart(std::filesystem::path entry, std::filesystem::path exec, std::string name,
                           std::vector<std::string> args)
    : entry_(std::move(entry)), exec_(std::move(exec)), name_(std::move(name)), args_(std::move(args)) {}

std::string XdgAutostart::entry_text() const {
    std::string command = quote_exec_argument(exec_.string());
    for (const auto& a : args_) command += " " + quote_exec_argument(a);
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ + "\nExec=" + command +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> XdgAutostart::is_enabled() {
    auto content = os::read_file(entry_);
    if (!content) {
        if (content.error().not_found()) return false;
        return std::unexpected(content.error().text());
    }
    // Our own entry, as we wrote it; a hidden or disabled entry does not start.
    return content->find("\nHidden=true") == std::string::npos &&
           content->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

Status XdgAutostart::enable() {
    if (auto made = os::create_directories(entry_.parent_path()); !made) return std::unexpected(made.error().text());
    if (auto written = os::write_file_atomic(entry_, entry_text()); !written)
        return std::unexpected(written.error().text());
    return {};
}

Status XdgAutostart::disable() {
    if (auto removed = os::remove_file(entry_); !removed && !removed.error().not_found())
        return std::unexpected(removed.error().text());
    return {};
}

std::optional<std::filesystem::path> autostart_entry_path(const os::Environment& env, const std::string& identifier) {
    auto base = config_home(env);
    if (!base) return std::nullopt;
    return *base / "autostart" / (identifier + ".desktop");
}

std::unique_ptr<host::Facility> make_autostart_facility(std::vector<std::string> launch_args) {
    return std::make_unique<AutostartFacility>(std::move(launch_args));
}

}  // namespace host::linux_host
