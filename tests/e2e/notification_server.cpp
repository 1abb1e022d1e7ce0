// A notification server for end-to-end tests: owns org.freedesktop.Notifications
// on the session bus and appends every Notify it receives to a file, one line
// each, "summary<TAB>body" with backslash, tab and newline written as \\, \t
// and \n, so a test compares the exact texts the program sent.
//
// Usage: vo_e2e_notification_server OUT_FILE READY_FILE [--body-markup]
// READY_FILE is created once the name is owned: a program started after that
// reaches this server and no other. With --body-markup the server advertises
// the capability, which tells clients to escape their bodies.
#include <gio/gio.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
  </interface>
</node>)";

// status starts at 0 and is only ever set to 1, so it doubles as the exit code; next_id counts up
// from 1 once per Notify.
struct Server {
    std::string out_file;
    std::string ready_file;
    bool body_markup = false;
    guint32 next_id = 1;
    GMainLoop* loop = nullptr;
    int status = 0;
};

// Backslash is escaped too, which keeps the encoding reversible: a real tab becomes the two
// characters \t, while a literal backslash followed by t becomes \\t.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// One write per line on an O_APPEND file: a reader never sees half a record.
bool append_line(const std::string& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure, and close is still called so the descriptor is released
    // either way.
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && ok;
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto& server = *static_cast<Server*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // "&s" borrows the string inside parameters without copying. Children 3 and 4 are summary
        // and body, in the argument order declared in kInterface.
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        // A failed write neither stops the loop nor fails the call: the client still receives an
        // ID, and only the exit status records the loss.
        if (!append_line(server.out_file, escaped(summary) + "\t" + escaped(body) + "\n")) {
            std::fprintf(stderr, "cannot write %s: %s\n", server.out_file.c_str(), std::strerror(errno));
            server.status = 1;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", server.next_id++));
    } else if (g_strcmp0(method, "CloseNotification") == 0) {
        // Closing is acknowledged with an empty reply; no NotificationClosed signal is ever
        // emitted.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "body");
        // "body-markup" is listed only with the flag, so clients see plain-text bodies by default.
        if (server.body_markup) g_variant_builder_add(&caps, "s", "body-markup");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "vo-e2e", "vo-e2e", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
    }
}

// Only method calls are handled; the interface declares no properties, so no get or set handlers
// are given.
constexpr GDBusInterfaceVTable kVtable = {on_method, nullptr, nullptr, {}};

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    auto& server = *static_cast<Server*>(data);
    GError* error = nullptr;
    // error is filled either by this XML parse or by the registration below, and both cases are
    // reported by the same check.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, &error);
    if (info) {
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &kVtable,
                                          &server, nullptr, &error);
        g_dbus_node_info_unref(info);
    }
    if (error) {
        std::fprintf(stderr, "cannot export the interface: %s\n", error->message);
        g_error_free(error);
        server.status = 1;
        g_main_loop_quit(server.loop);
    }
}

void on_name(GDBusConnection*, const gchar*, gpointer data) {
    auto& server = *static_cast<Server*>(data);
    // The file is opened in append mode, so reusing a READY_FILE adds another "ready" line instead
    // of replacing it.
    if (!append_line(server.ready_file, "ready\n")) {
        server.status = 1;
        g_main_loop_quit(server.loop);
    }
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
    auto& server = *static_cast<Server*>(data);
    // With DO_NOT_QUEUE this also fires when another process already owns the name. The server
    // then exits with status 1 and does not wait for the name to become free.
    std::fprintf(stderr, "cannot own (or lost) %s\n", name);
    server.status = 1;
    g_main_loop_quit(server.loop);
}

gboolean on_signal(gpointer data) {
    // The source is removed after the first signal, because quitting the loop once is enough.
    g_main_loop_quit(static_cast<Server*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    // A fourth argument other than --body-markup is rejected with exit code 2, the same as a wrong
    // argument count.
    if (argc < 3 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "--body-markup")) {
        std::fprintf(stderr, "usage: %s OUT_FILE READY_FILE [--body-markup]\n", argv[0]);
        return 2;
    }
    Server server;
    server.out_file = argv[1];
    server.ready_file = argv[2];
    server.body_markup = argc == 4;
    server.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_signal, &server);
    g_unix_signal_add(SIGINT, on_signal, &server);
    // No replacement: a second server must not silently take the name.
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                                       G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus, on_name, on_name_lost, &server,
                                       nullptr);
    // The loop runs until a signal arrives, the export or ready-file write fails, or the name is
    // lost or refused.
    g_main_loop_run(server.loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(server.loop);
    return server.status;
}
