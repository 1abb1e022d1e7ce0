// The Linux tray as the desktop sees it: a private session bus, this test as
// the StatusNotifierWatcher and the desktop's clicks, the icon's properties,
// its exported menu and its events.
#include "tray_linux.hpp"

#include "test_host/private_dbus.hpp"
#include "test_host/test_host.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

namespace {

using namespace host::linux_host;
using E = host::TrayIconEvent;

// A session bus of the test's own, started once for the process before
// anything in it reaches for the session bus.
testhost::PrivateDbus& bus() {
    // A function-local static, built on the first call. An empty address() means dbus-daemon did
    // not start, and each bus test asserts that first.
    static testhost::PrivateDbus b("DBUS_SESSION_BUS_ADDRESS");
    return b;
}

// Iterates the default main context without blocking until `done` holds or 5 s of monotonic time
// have passed. It returns the final `done()`, so callers can assert a wait that timed out.
bool iterate_until(const std::function<bool()>& done) {
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done();
}

// The desktop's side: its own connection, the watcher, and calls made
// asynchronously so the icon, on the same main context, can answer them.
struct Desktop {
    // A connection of the desktop's own, so the watcher and the tray are separate peers on the
    // bus.
    GDBusConnection* connection = nullptr;
    // Every service name passed to RegisterStatusNotifierItem, duplicates included, so the tests
    // can count registrations.
    std::vector<std::string> registered;
    int tooltip_signals = 0;
    // The id from g_bus_own_name_on_connection; 0 while the watcher name is not owned.
    guint watcher_owner = 0;

    explicit Desktop(bool with_watcher = true) {
        // Both flags are needed for a connection by address to a message bus: authenticate as a
        // client, then register with the daemon so the connection gets a unique name.
        connection = g_dbus_connection_new_for_address_sync(
            bus().address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Static, so the XML is parsed once and shared by every Desktop.
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
            "<arg name='service' type='s' direction='in'/></method></interface></node>",
            nullptr);
        // Every method call on the registered object comes here; it reads the one string argument,
        // records it in the Desktop passed as user data, and sends an empty reply.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                static_cast<Desktop*>(self)->registered.emplace_back(service);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        // The object is registered before the name is owned, so a tray that sees the name appear
        // can call it at once.
        g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        if (with_watcher) own_watcher();
        // NewToolTip from any sender and path is counted, so a test waits for the count rather
        // than a particular emitter.
        g_dbus_connection_signal_subscribe(
            connection, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
                ++static_cast<Desktop*>(self)->tooltip_signals;
            },
            this, nullptr);
    }
    // The name is released first, while the connection still exists.
    ~Desktop() {
        release_watcher();
        g_object_unref(connection);
    }

    void own_watcher() {
        watcher_owner = g_bus_own_name_on_connection(connection, "org.kde.StatusNotifierWatcher",
                                                     G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    }
    void release_watcher() {
        // std::exchange sets the id to 0, so the destructor after an explicit release does not
        // unown the name twice.
        if (watcher_owner) g_bus_unown_name(std::exchange(watcher_owner, 0));
    }

    // Asks the bus daemon; a call that fails counts as not owned.
    bool has_owner(const char* bus_name) {
        GVariant* has = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             g_variant_new("(s)", bus_name));
        gboolean owned = false;
        if (has) {
            g_variant_get(has, "(b)", &owned);
            g_variant_unref(has);
        }
        return owned;
    }

    // The call is asynchronous and the main context is spun until the callback runs, because the
    // tray answers on this same context: a synchronous call would block it. The call's 3000 ms
    // timeout is shorter than iterate_until's 5 s. The reply, or nullptr on any error, belongs to
    // the caller.
    GVariant* call(const std::string& name, const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
        } pending;
        g_dbus_connection_call(
            connection, name.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                p->done = true;
            },
            &pending);
        iterate_until([&] { return pending.done; });
        return pending.reply;
    }

    // Uses Properties.Get and unwraps the "(v)" reply to the inner value, which the caller must
    // unref; nullptr if the call failed.
    GVariant* property(const std::string& name, const char* property) {
        GVariant* reply = call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::string tooltip_text(const std::string& name) {
        GVariant* value = property(name, "ToolTip");
        if (!value) return "<none>";
        const gchar* title = nullptr;
        g_variant_get_child(value, 2, "&s", &title);
        std::string out = title;
        g_variant_unref(value);
        return out;
    }
};

struct Recorded {
    std::vector<std::string> menu;
    std::vector<std::string> icon;
};

// The callbacks hold `seen` by reference, so it must outlive the icon. menu_on_left_click false is
// what ItemIsMenu reports. The 2×1 image is eight RGBA bytes. Icon events are recorded as "button
// state x,y".
host::TrayIconSpec spec_for(Recorded& seen) {
    host::TrayIconSpec spec;
    spec.id = "khay";
    spec.tooltip = "Mirovanta";
    spec.menu = {{"mo", "Mở Mirovanta", true}, {"thoat", "Thoát Mirovanta", true}};
    spec.menu_on_left_click = false;
    spec.image = host::TrayImage{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1};
    spec.on_menu = [&seen](host::App&, const host::TrayMenuEvent& e) { seen.menu.push_back(e.id); };
    spec.on_icon = [&seen](host::App&, const host::TrayIconEvent& e) {
        // Any button that is neither left nor right is written as "middle".
        const char* button = e.button == E::Button::left ? "left" : e.button == E::Button::right ? "right" : "middle";
        std::string text = std::string(button) + (e.state == E::ButtonState::up ? " up" : " down");
        if (e.position) text += " " + std::to_string(e.position->x) + "," + std::to_string(e.position->y);
        seen.icon.push_back(text);
    };
    return spec;
}

// Runs the main context for a while: long enough for a second registration that
// is already on its way to arrive.
void settle() {
    // 300 ms of polling: a duplicate registration already on its way would show up in `registered`
    // within that time.
    const gint64 until = g_get_monotonic_time() + 300 * 1000;
    while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
}

TEST(TrayLinux, RegistersOnceWithEachWatcherWhicheverComesFirst) {
    ASSERT_FALSE(bus().address().empty()) << "dbus-daemon did not start";
    constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
    testhost::TempDir dir;
    auto app = testhost::make_app(dir.path());
    // The watcher is on the bus before the icon: the icon's name and the
    // watcher then both arrive while it starts, the name first.
    Desktop desktop;
    // The tray is created only once the daemon reports the watcher's owner, so the watcher is on
    // the bus before the icon.
    ASSERT_TRUE(iterate_until([&] { return desktop.has_owner(kWatcher); }));
    SniTray tray(app);
    Recorded seen;
    auto icon = tray.create(spec_for(seen));
    ASSERT_TRUE(icon.has_value()) << icon.error();
    // The bus name the tray gives the icon with id "khay"; the watcher is expected to receive
    // exactly this name.
    const std::string name = tray.bus_name("khay");
    ASSERT_TRUE(iterate_until([&] { return !desktop.registered.empty(); }));
    settle();
    EXPECT_EQ(desktop.registered, std::vector<std::string>{name});

    // The desktop's watcher restarts: the item registers with it again, once.
    desktop.release_watcher();
    // The name must be gone before it is owned again, or the tray would see no change of owner to
    // react to.
    ASSERT_TRUE(iterate_until([&] { return !desktop.has_owner(kWatcher); }));
    desktop.own_watcher();
    ASSERT_TRUE(iterate_until([&] { return desktop.registered.size() >= 2; }));
    settle();
    EXPECT_EQ(desktop.registered, (std::vector<std::string>{name, name}));
}

// Each 4-byte pixel moves from R,G,B,A to A,R,G,B: 11 22 33 44 becomes 44 11 22 33.
TEST(TrayLinux, PixelsGoOutAsArgbInNetworkOrder) {
    EXPECT_EQ(argb_from_rgba({0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD}),
              (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xDD, 0xAA, 0xBB, 0xCC}));
}

TEST(TrayLinux, DesktopSeesTheItemItsMenuAndItsClicks) {
    ASSERT_FALSE(bus().address().empty()) << "dbus-daemon did not start";
    testhost::TempDir dir;
    auto app = testhost::make_app(dir.path());
    Desktop desktop;
    SniTray tray(app);
    Recorded seen;

    auto icon = tray.create(spec_for(seen));
    ASSERT_TRUE(icon.has_value()) << icon.error();
    // A second create with an id already in use fails.
    EXPECT_FALSE(tray.create(spec_for(seen)).has_value());  // one icon per id
    const std::string name = tray.bus_name("khay");
    ASSERT_TRUE(iterate_until([&] { return !desktop.registered.empty(); }));
    EXPECT_EQ(desktop.registered, std::vector<std::string>{name});

    // Properties.
    EXPECT_EQ(desktop.tooltip_text(name), "Mirovanta");
    GVariant* is_menu = desktop.property(name, "ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    // The spec set menu_on_left_click false, so the desktop must not treat the item as a menu
    // only.
    EXPECT_FALSE(g_variant_get_boolean(is_menu));  // the left click is the program's
    g_variant_unref(is_menu);
    GVariant* menu_path = desktop.property(name, "Menu");
    ASSERT_NE(menu_path, nullptr);
    EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
    g_variant_unref(menu_path);
    // One pixmap of (width, height, bytes). The spec's bytes 1…8 come out as 4,1,2,3,8,5,6,7,
    // which is argb_from_rgba applied to each pixel.
    GVariant* pixmaps = desktop.property(name, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    // The element size of 1 matches the "ay" type; n is the byte count.
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + n), (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);

    // Clicks as the protocol tells them.
    for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
        GVariant* r = desktop.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                                   g_variant_new("(ii)", 10, 20));
        ASSERT_NE(r, nullptr) << method;
        g_variant_unref(r);
    }
    EXPECT_EQ(seen.icon, (std::vector<std::string>{"left up 10,20", "middle up 10,20", "right up 10,20"}));

    // The tooltip, with the signal the desktop listens for.
    ASSERT_TRUE((*icon)->set_tooltip("Mirovanta — 2 hồ sơ đang mở").has_value());
    EXPECT_TRUE(iterate_until([&] { return desktop.tooltip_signals >= 1; }));
    EXPECT_EQ(desktop.tooltip_text(name), "Mirovanta — 2 hồ sơ đang mở");

    // The exported menu: the two items in order, and a choice.
    GVariant* layout = desktop.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_NE(layout, nullptr);
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<std::string> labels;
    std::vector<gint32> ids;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) labels.emplace_back(label);
        ids.push_back(id);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Mở Mirovanta", "Thoát Mirovanta"}));
    ASSERT_EQ(ids.size(), 2u);
    // "clicked" on the second item's numeric id; the menu callback receives the spec's string id,
    // "thoat", and not that number.
    GVariant* r = desktop.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", ids[1], "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    EXPECT_TRUE(iterate_until([&] { return !seen.menu.empty(); }));
    EXPECT_EQ(seen.menu, std::vector<std::string>{"thoat"});

    // Removed: the name leaves the bus and the tray forgets the id.
    EXPECT_TRUE(tray.remove("khay"));
    EXPECT_FALSE(tray.remove("khay"));
    EXPECT_EQ(tray.find("khay"), nullptr);
    bool owned = true;
    // Releasing the name is asynchronous, so NameHasOwner is polled. `owned` starts true, so a
    // call that keeps failing leaves it true and the check below fails.
    iterate_until([&] {
        GVariant* has = desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", g_variant_new("(s)", name.c_str()));
        if (has) {
            g_variant_get(has, "(b)", &owned);
            g_variant_unref(has);
        }
        return !owned;
    });
    EXPECT_FALSE(owned);
}

}  // namespace
