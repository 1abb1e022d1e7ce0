// The Linux platform: builds the GTK + WebKitGTK host from a HostSetup.
#include "linux_platform.hpp"

#include "autostart_linux.hpp"
#include "deep_links_linux.hpp"
#include "linux_host.hpp"
#include "notifications_linux.hpp"
#include "opener_linux.hpp"
#include "single_instance_linux.hpp"
#include "tray_linux.hpp"
#include "updater_linux.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace host::linux_host {

namespace {

// The context's default window icon becomes every window's icon.
void set_default_icon(const AppConfig& context) {
    // Nothing is set when the context has no icon or either side is zero, and GTK keeps its
    // default.
    const auto& icon = context.default_window_icon;
    if (!icon || icon->width == 0 || icon->height == 0) return;
    // The pixel data must hold four bytes per pixel, counted in std::size_t; a 16 by 16 icon needs
    // at least 1024 bytes, and a shorter buffer skips the icon.
    if (icon->rgba.size() < static_cast<std::size_t>(icon->width) * icon->height * 4) return;
    glib::BytesPtr bytes(g_bytes_new(icon->rgba.data(), icon->rgba.size()));
    // The bytes are read as 8-bit RGBA with alpha, each row width × 4 bytes long; the byte object
    // is released when this function returns.
    auto pixbuf = glib::Object<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
    if (pixbuf) gtk_window_set_default_icon(pixbuf.get());
}

// Holds the app, the facilities and the setup hook that build produced, and keeps all three alive
// until the process ends inside run.
class LinuxRuntime final : public Runtime {
public:
    LinuxRuntime(std::shared_ptr<LinuxApp> app, std::vector<std::unique_ptr<Facility>> facilities,
                 std::function<Status(App&)> hook)
        : app_(std::move(app)), facilities_(std::move(facilities)), hook_(std::move(hook)) {}

    App& app() override { return *app_; }

    // run_loop never returns, so this needs no return statement; the hook is moved out, so only
    // the first call hands it on.
    int run(RunEventHandler on_run_event) override { app_->run_loop(std::move(on_run_event), std::move(hook_)); }

private:
    std::shared_ptr<LinuxApp> app_;
    std::vector<std::unique_ptr<Facility>> facilities_;  // live as long as the host
    std::function<Status(App&)> hook_;
};

// Keeps the launch arguments, makes each facility on request, and builds the host runtime from a
// HostSetup.
class LinuxPlatform final : public Platform {
public:
    explicit LinuxPlatform(std::vector<std::string> args) : args_(std::move(args)) {}

    std::unique_ptr<Facility> single_instance(SecondLaunchHandler on_second_launch,
                                              DataFolderResolver data_folder) override {
        return make_single_instance_facility(std::move(on_second_launch), std::move(data_folder));
    }
    std::unique_ptr<Facility> opener() override { return make_opener_facility(); }
    std::unique_ptr<Facility> updater(const Json& settings) override { return make_updater_facility(settings); }
    std::unique_ptr<Facility> deep_links(const Json& settings) override { return make_deep_link_facility(settings); }
    std::unique_ptr<Facility> autostart(std::vector<std::string> launch_args) override {
        return make_autostart_facility(std::move(launch_args));
    }
    std::unique_ptr<Facility> notifications() override { return make_notification_facility(); }

    // Order matters: GTK first, then the app, its states, the icon and the tray, and only then the
    // facilities' init, so they see a complete app.
    Result<std::unique_ptr<Runtime>> build(HostSetup setup) override {
        if (!setup.context) return std::unexpected(std::string("no application context"));
        // GTK's own options are not ours to take from the command line: the
        // launch arguments stay as the user gave them.
        if (!gtk_init_check(nullptr, nullptr)) {
            // An empty or missing DISPLAY is reported as "(unset)".
            const char* display = std::getenv("DISPLAY");
            return std::unexpected("cannot open the display " + std::string(display && *display ? display : "(unset)"));
        }
        // The application name is set only once per process, even if build runs again.
        static std::once_flag named;
        std::call_once(named, [&] { g_set_application_name(setup.context->product_name.c_str()); });

        LinuxApp::Options options;
        options.context = setup.context;
        options.args = args_;
        options.window_events = std::move(setup.window_event_handler);
        options.commands = std::move(setup.command_handler);
        auto app = LinuxApp::create(std::move(options));
        if (!app) return std::unexpected(app.error());

        // The states are registered before any facility's init runs, so facilities can reach them.
        for (auto& [type, value] : setup.states) (*app)->manage_erased(type, std::move(value));
        set_default_icon(*setup.context);
        // The host's own facility, ready before the plug-ins start.
        (*app)->manage<Tray>(std::make_shared<SniTray>(std::weak_ptr<App>(*app)));

        // Null entries are skipped; the first facility that fails ends the build with its name
        // before the error text.
        for (auto& facility : setup.facilities) {
            if (!facility) continue;
            if (auto ok = facility->init(**app); !ok)
                return std::unexpected(std::string(facility->name()) + ": " + ok.error());
        }
        // The facilities move into the runtime, which keeps them as long as the host.
        return std::make_unique<LinuxRuntime>(std::move(*app), std::move(setup.facilities),
                                              std::move(setup.setup_hook));
    }

private:
    std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Platform> make_platform(int argc, char** argv) {
    std::vector<std::string> args;
    // A null argv entry becomes an empty string, so positions stay as given.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    // With argc zero, args still gets a first entry, so args.front() below is valid.
    if (args.empty()) args.emplace_back("/proc/self/exe");
    // The program name is the executable's file name (WM_CLASS, the desktop entry).
    if (!args.front().empty()) {
        glib::CharPtr base(g_path_get_basename(args.front().c_str()));
        g_set_prgname(base.get());
    }
    return std::make_unique<LinuxPlatform>(std::move(args));
}

}  // namespace host::linux_host

// The shared platform entry point, which hands off to the Linux build.
std::unique_ptr<host::Platform> host::make_platform(int argc, char** argv) {
    return linux_host::make_platform(argc, argv);
}
