#include "opener_linux.hpp"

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
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string message = error && error->message ? error->message : "no handler for this address";
    if (error) g_error_free(error);
    return std::unexpected(std::move(message));
}

std::unique_ptr<host::Facility> make_opener_facility() { return std::make_unique<OpenerFacility>(); }

}  // namespace host::linux_host
