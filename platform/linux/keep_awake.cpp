// Keep-awake on Linux: a "sleep" inhibitor lock from systemd-logind over D-Bus.
// logind hands back a file descriptor; the lock lasts while it is open. Only
// sleep is blocked: the system stays awake while scripts run, but the screen
// may still blank and lock ("idle" would keep it on).
#include "platform/os_power.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace os {

namespace {

std::mutex mutex;
int inhibitor_fd = -1;
KeepAwakeHook hook;

Error gerror_to_error(GError* error) {
    Error out{ENOTSUP, error ? error->message : "keep-awake is not available"};
    if (error) g_error_free(error);
    return out;
}

Result<int> take_inhibitor() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) return std::unexpected(gerror_to_error(error));
    GUnixFDList* fds = nullptr;
    // A bounded call: a wedged bus must not hold the watchdog for long.
    constexpr int kCallTimeoutMs = 5000;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Mirovanta", "running scripts", "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        if (fds) g_object_unref(fds);
        return std::unexpected(gerror_to_error(error));
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds) {
        fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate, close-on-exec
        g_object_unref(fds);
    }
    if (fd < 0) return std::unexpected(gerror_to_error(error));
    return fd;
}

}  // namespace

Status keep_system_awake(bool wanted) {
    std::lock_guard lock(mutex);
    if (hook) return hook(wanted);
    if (!wanted) {
        if (inhibitor_fd >= 0) ::close(inhibitor_fd);
        inhibitor_fd = -1;
        return {};
    }
    if (inhibitor_fd >= 0) return {};
    auto fd = take_inhibitor();
    if (!fd) return std::unexpected(fd.error());
    inhibitor_fd = *fd;
    return {};
}

void set_keep_awake_hook(KeepAwakeHook replacement) {
    std::lock_guard lock(mutex);
    hook = std::move(replacement);
}

}  // namespace os
