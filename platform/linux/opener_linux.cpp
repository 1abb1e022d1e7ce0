#include "opener_linux.hpp"

#include "glib_ptr.hpp"

#include <gio/gio.h>

namespace host::linux_host {

namespace {

class OpenerFacility final : public host::Facility {
public:
    std::string_view name() const override { return "opener"; }
    Status init(App& app) override {
        app.manage<host::Opener>(std::make_shared<GioOpener>());
        return {};
    }
};

}  // namespace

Status GioOpener::open_url(const std::string& url) {
    // GIO hands the text to the handler's Exec line as one argument vector
    // entry; nothing here or there runs a shell over it.
    if (url.empty() || url.find('\0') != std::string::npos)
        return std::unexpected(std::string("not an address"));
    const glib::CharPtr scheme(g_uri_parse_scheme(url.c_str()));
    if (!scheme) return std::unexpected(std::string("not an address"));
    // The handler comes from GIO's table of desktop entries, read once and
    // kept up to date by GIO itself.
    auto handler = glib::Object<GAppInfo>::adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
    if (!handler) return std::unexpected(std::string("no handler for this address"));
    // The launch itself goes on in the loop: it first asks for the session bus
    // (which can mean starting one) and may start the handler over D-Bus, and
    // none of that may hold the main thread. What it reports is not used.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    g_app_info_launch_uris_async(
        handler.get(), &uris, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            (void)g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error);
            g_clear_error(&error);
        },
        nullptr);
    return {};
}

std::unique_ptr<host::Facility> make_opener_facility() { return std::make_unique<OpenerFacility>(); }

}  // namespace host::linux_host
