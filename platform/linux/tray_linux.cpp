/*
 * Exports each tray icon as a StatusNotifierItem object on the session bus, with an optional
 * dbusmenu menu, and registers it with the desktop's watcher. SniTray::create names each icon from
 * the process id and a counter, builds it, and keeps it in a map keyed by its id under a mutex.
 * Bus calls and menu signals reach an icon through the static trampolines, which get the SniIcon
 * as user data. Property reads are answered from the spec and the current tooltip, and clicks and
 * menu picks go to the spec's handlers only while the App lives. remove and the destructor undo
 * build's registrations through tear_down.
 */
#include "tray_linux.hpp"

#include "glib_ptr.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <exception>

namespace host::linux_host {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Used both as the watcher's bus name and as its interface name in the register call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Declares exactly the properties property() answers and the methods on_method handles; all are
// read-only, so the vtable has no setter.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once, on the first call, into a function-local static. If the XML failed to parse, the
// null stays for the whole process and every build fails. interfaces[0] is the one interface
// declared.
GDBusInterfaceInfo* item_interface() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node ? node->interfaces[0] : nullptr;
}

}  // namespace

// Reorders each 4-byte RGBA pixel into the ARGB order pixmaps() sends, e.g. 10,20,30,255 becomes
// 255,10,20,30. Bytes that do not fill a whole pixel are dropped: 10 input bytes give 8 output
// bytes, with the loop running for i = 0 and i = 4.
std::vector<std::uint8_t> argb_from_rgba(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 3];
        out[i + 1] = rgba[i];
        out[i + 2] = rgba[i + 1];
        out[i + 3] = rgba[i + 2];
    }
    return out;
}

// Its `this` is the user data of the object registration, the name owner, the name watch and each
// menu item's signal, so tear_down must run before it is freed.
class SniIcon final : public host::TrayIcon {
public:
    SniIcon(std::weak_ptr<App> app, host::TrayIconSpec spec, std::string bus_name)
        : app_(std::move(app)), spec_(std::move(spec)), tooltip_(spec_.tooltip), bus_name_(std::move(bus_name)) {}
    ~SniIcon() override { tear_down(); }

    const std::string& id() const override { return spec_.id; }
    const std::string& bus_name() const { return bus_name_; }

    // Stores the text, then emits NewToolTip and NewTitle with no arguments so hosts read ToolTip
    // and Title again; both come from tooltip_. Before build, with no connection, only the text is
    // stored.
    Status set_tooltip(const std::string& text) override {
        tooltip_ = text;
        if (connection_) {
            g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                          nullptr);
            g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, "NewTitle", nullptr,
                                          nullptr);
        }
        return {};
    }

    // The object is registered and the menu is built before the bus name is requested, so a
    // watcher told of the name finds both in place. On an early return, whatever was set up is
    // undone by tear_down when the icon is destroyed.
    Status build() {
        GError* error = nullptr;
        connection_ = glib::Object<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!connection_) return std::unexpected(take_error(error, "no session bus"));
        auto* info = item_interface();
        if (!info) return std::unexpected(std::string("the item's interface does not parse"));

        // Static because GDBus keeps the pointer for as long as the object stays registered.
        static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_.get(), kItemPath, info, &vtable, this, nullptr,
                                                          &error);
        if (!registration_) return std::unexpected(take_error(error, "cannot export the tray icon"));

        if (!spec_.menu.empty()) build_menu();

        owner_ = g_bus_own_name_on_connection(connection_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                              on_name_acquired, nullptr, this, nullptr);
        watch_ = g_bus_watch_name_on_connection(connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_watcher_appeared, on_watcher_vanished, this, nullptr);
        return {};
    }

    // Each handle is zeroed, so running this again does nothing: remove calls it and the
    // destructor calls it once more. Disconnecting the item signals keeps a late menu pick from
    // reaching a freed icon.
    void tear_down() {
        if (watch_) g_bus_unwatch_name(std::exchange(watch_, 0));
        if (owner_) g_bus_unown_name(std::exchange(owner_, 0));
        if (registration_ && connection_) g_dbus_connection_unregister_object(connection_.get(), registration_);
        registration_ = 0;
        for (auto& item : items_) g_signal_handlers_disconnect_by_data(item.get(), this);
        items_.clear();
        menu_root_.reset();
        menu_server_.reset();
    }

private:
    // Frees the error and returns its message, or the fallback when there is no error or message.
    static std::string take_error(GError* error, const char* fallback) {
        std::string text = error && error->message ? error->message : fallback;
        if (error) g_error_free(error);
        return text;
    }

    // item_ids_ maps each item's dbusmenu id to the spec entry's id, which is what the menu
    // handler receives. items_ keeps the references that tear_down needs for disconnecting.
    void build_menu() {
        menu_server_ = glib::Object<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
        menu_root_ = glib::Object<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
        for (const auto& entry : spec_.menu) {
            auto item = glib::Object<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
            dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
            dbusmenu_menuitem_child_append(menu_root_.get(), item.get());
            item_ids_[dbusmenu_menuitem_get_id(item.get())] = entry.id;
            g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
            items_.push_back(std::move(item));
        }
        dbusmenu_server_set_root(menu_server_.get(), menu_root_.get());
    }

    // Once the name is ours and a watcher is on the bus, once per watcher: the
    // name and the watcher arrive in either order, and a desktop that restarts
    // its watcher must hear of the item again.
    void register_with_watcher() {
        // The flags are set by on_name_acquired and on_watcher_appeared; on_watcher_vanished
        // clears registered_ so that the next watcher is told again.
        if (!name_owned_ || !connection_ || !watcher_present_ || registered_) return;
        registered_ = true;
        // An asynchronous call with no reply callback, so a refusal from the watcher goes unseen
        // and registered_ stays true.
        g_dbus_connection_call(connection_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    // Every bus click is reported as a single button-up click; no press is sent. It is dropped
    // when the App is gone or no icon handler is set.
    void deliver_icon_event(host::TrayIconEvent::Button button, int x, int y) {
        auto app = app_.lock();
        if (!app || !spec_.on_icon) return;
        host::TrayIconEvent event;
        event.kind = host::TrayIconEvent::Kind::click;
        event.button = button;
        event.state = host::TrayIconEvent::ButtonState::up;
        event.position = host::Position{x, y};
        spec_.on_icon(*app, event);
    }

    // Returns a new value, or null for a name not listed, which on_get_property turns into an
    // UnknownProperty error. Id is the program name plus "-" plus the spec id, e.g. "prog-main",
    // or only the spec id when there is no program name. The icon names are empty, so hosts can
    // draw only IconPixmap.
    GVariant* property(const char* name) const {
        const std::string n = name;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") {
            const char* program = g_get_prgname();
            return g_variant_new_string(((program ? std::string(program) + "-" : std::string()) + spec_.id).c_str());
        }
        if (n == "Title") return g_variant_new_string(tooltip_.c_str());
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
        if (n == "IconPixmap") return pixmaps();
        if (n == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 tooltip_.c_str(), "");
        }
        if (n == "ItemIsMenu") return g_variant_new_boolean(spec_.menu_on_left_click && !spec_.menu.empty());
        if (n == "Menu") return g_variant_new_object_path(spec_.menu.empty() ? "/" : kMenuPath);
        return nullptr;
    }

    // Sends at most one pixmap, and only when both sizes are nonzero and rgba holds width*height*4
    // bytes: a 16x16 image needs 1024. Otherwise the array is empty. g_variant_new_fixed_array
    // copies the bytes, so the local argb may go out of scope.
    GVariant* pixmaps() const {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        const auto& image = spec_.image;
        if (image && image->width && image->height &&
            image->rgba.size() >= static_cast<std::size_t>(image->width) * image->height * 4) {
            const auto argb = argb_from_rgba(image->rgba);
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image->width),
                                  static_cast<gint32>(image->height), bytes);
        }
        return g_variant_builder_end(&builder);
    }

    // ---------------------------------------------------------------- trampolines
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept {
        // Replies with an empty result before doing anything else, so the caller never waits on
        // the app's handler. Scroll is ignored; Activate maps to left, SecondaryActivate to middle
        // and ContextMenu to right.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        glib::guarded_void("tray method", [&] {
            auto* self = static_cast<SniIcon*>(data);
            const std::string m = method;
            if (m == "Scroll") return;
            gint32 x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            using B = host::TrayIconEvent::Button;
            if (m == "Activate") self->deliver_icon_event(B::left, x, y);
            if (m == "SecondaryActivate") self->deliver_icon_event(B::middle, x, y);
            if (m == "ContextMenu") self->deliver_icon_event(B::right, x, y);
        });
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data) noexcept {
        GVariant* value = nullptr;
        glib::guarded_void("tray property", [&] { value = static_cast<SniIcon*>(data)->property(name); });
        // A null value, from an unknown name or from a body that did not finish, becomes the bus
        // error.
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    }

    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) noexcept {
        auto* self = static_cast<SniIcon*>(data);
        self->name_owned_ = true;
        self->register_with_watcher();
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) noexcept {
        auto* self = static_cast<SniIcon*>(data);
        self->watcher_present_ = true;
        self->register_with_watcher();
    }

    // Clearing both flags lets a restarted watcher receive the item again once it appears.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
        auto* self = static_cast<SniIcon*>(data);
        self->watcher_present_ = false;
        self->registered_ = false;
    }

    // Unknown dbusmenu ids, a vanished App or a missing menu handler drop the event.
    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) noexcept {
        glib::guarded_void("tray menu", [&] {
            auto* self = static_cast<SniIcon*>(data);
            auto it = self->item_ids_.find(dbusmenu_menuitem_get_id(item));
            auto app = self->app_.lock();
            if (it == self->item_ids_.end() || !app || !self->spec_.on_menu) return;
            const std::string id = it->second;  // the handler may remove this icon
            self->spec_.on_menu(*app, host::TrayMenuEvent{id});
        });
    }

    // Weak, so an icon does not keep the App alive; every event first checks that the App still
    // exists.
    std::weak_ptr<App> app_;
    host::TrayIconSpec spec_;
    // Starts as the spec's tooltip and then follows set_tooltip alone; spec_.tooltip is never
    // updated.
    std::string tooltip_;
    std::string bus_name_;
    glib::Object<GDBusConnection> connection_;
    // Zero means not held; tear_down checks and resets each of these three.
    guint registration_ = 0;
    guint owner_ = 0;
    guint watch_ = 0;
    bool name_owned_ = false;
    bool watcher_present_ = false;  // a watcher is on the bus
    bool registered_ = false;       // ... and this item registered with it
    glib::Object<DbusmenuServer> menu_server_;
    glib::Object<DbusmenuMenuitem> menu_root_;
    std::vector<glib::Object<DbusmenuMenuitem>> items_;
    std::map<int, std::string> item_ids_;
};

SniTray::~SniTray() = default;

// The duplicate check and the name are done under the lock, and the build runs outside it. Names
// have the form org.kde.StatusNotifierItem-<pid>-<n>, with n counting every create, including ones
// that fail. A failed build drops the icon, whose destructor undoes the partial setup.
Result<std::shared_ptr<host::TrayIcon>> SniTray::create(host::TrayIconSpec spec) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        if (icons_.count(spec.id)) return std::unexpected("a tray icon " + spec.id + " exists");
        name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++next_);
    }
    auto icon = std::make_shared<SniIcon>(app_, std::move(spec), std::move(name));
    if (auto built = icon->build(); !built) return std::unexpected(built.error());
    std::lock_guard lock(mutex_);
    icons_[icon->id()] = icon;
    return icon;
}

// Null for an unknown id.
std::shared_ptr<host::TrayIcon> SniTray::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return nullptr;
    return it->second;
}

// The entry is removed under the lock, but tear_down runs outside it. A caller still holding the
// pointer from find keeps an object that is no longer exported. Returns false for an unknown id.
bool SniTray::remove(const std::string& id) {
    std::shared_ptr<SniIcon> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = icons_.find(id);
        if (it == icons_.end()) return false;
        gone = std::move(it->second);
        icons_.erase(it);
    }
    gone->tear_down();
    return true;
}

// An empty string for an unknown id.
std::string SniTray::bus_name(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    return it == icons_.end() ? std::string() : it->second->bus_name();
}

}  // namespace host::linux_host
