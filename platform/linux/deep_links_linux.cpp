/*
 * Registers this program as the desktop's handler for the configured link schemes, and keeps the
 * links its own launch carries. The facility's init builds the entry path and text and hands them
 * to register_schemes. It discards that result and then registers a KeptDeepLinks with this
 * launch's links either way.
 */
#include "deep_links_linux.hpp"

#include "autostart_linux.hpp"

namespace host::linux_host {

namespace fs = std::filesystem;

std::optional<fs::path> scheme_handler_entry_path(const os::Environment& env, const std::string& identifier) {
    auto data_home = os::roaming_data_folder(env);
    if (!data_home) return std::nullopt;
    return *data_home / "applications" / (identifier + "-handler.desktop");
}

std::string scheme_handler_entry_text(const fs::path& program, const std::string& name,
                                      const std::vector<std::string>& schemes) {
    std::string mime;
    // Each scheme adds one MimeType item ending in ';': schemes {"vo","app"} give
    // "x-scheme-handler/vo;x-scheme-handler/app;".
    for (const auto& scheme : schemes) mime += "x-scheme-handler/" + scheme + ";";
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name +
           "\nExec=" + quote_exec_argument(program.string()) + " %u\nMimeType=" + mime +
           "\nNoDisplay=true\nTerminal=false\n";
}

Status register_schemes(const fs::path& entry, const std::string& text) {
    // An entry that already holds this exact text is left alone, so a launch with unchanged
    // settings writes nothing.
    if (auto current = os::read_file(entry); current && *current == text) return {};
    if (auto made = os::create_directories(entry.parent_path()); !made) return std::unexpected(made.error().text());
    if (auto written = os::write_file_atomic(entry, text); !written) return std::unexpected(written.error().text());
    return {};
}

namespace {

class DeepLinkFacility final : public host::Facility {
public:
    explicit DeepLinkFacility(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
    std::string_view name() const override { return "deep-link"; }

    Status init(App& app) override {
        std::error_code ec;
        // The program's own file, read from /proc; when the link cannot be read, ec is set and no
        // entry is written.
        const fs::path program = fs::read_symlink("/proc/self/exe", ec);
        auto entry = scheme_handler_entry_path(os::process_environment(), app.context().identifier);
        // Writing needs all three: a readable program path, a data folder, and at least one
        // scheme.
        if (!ec && entry && !schemes_.empty())
            (void)register_schemes(*entry, scheme_handler_entry_text(program, app.context().product_name, schemes_));
        auto links = std::make_shared<host::KeptDeepLinks>(schemes_);
        (void)links->take_own_launch(app.args());
        app.manage<host::DeepLinks>(std::move(links));
        return {};
    }

private:
    std::vector<std::string> schemes_;
};

}  // namespace

std::unique_ptr<host::Facility> make_deep_link_facility(const Json& settings) {
    return std::make_unique<DeepLinkFacility>(deep_link_schemes(settings));
}

}  // namespace host::linux_host
