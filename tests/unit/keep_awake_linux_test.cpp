// Keep-awake on Linux against a stand-in of systemd-logind on a private bus:
// what the inhibitor blocks, and that releasing it closes the lock.
#include "platform/os_power.hpp"
#include "test_host/private_dbus.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Inhibit {
    std::string what, who, why, mode;
};

// org.freedesktop.login1.Manager.Inhibit on its own thread and main context:
// records each call and hands out the write end of a pipe as the lock, so the
// test sees the lock released when the read end reports a hang-up.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_ || failed_; });
    }
    ~FakeLogind() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
        for (int fd : kept_) ::close(fd);
    }
    bool ready() {
        std::lock_guard lock(mutex_);
        return ready_;
    }
    std::vector<Inhibit> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The read end of the pipe handed out by call `i`.
    int lock_end(std::size_t i) {
        std::lock_guard lock(mutex_);
        return kept_.at(i);
    }

private:
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection) {
            finish_setup(false);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<FakeLogind*>(self)->on_inhibit(parameters, invocation);
            },
            nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        loop_ = g_main_loop_new(context, FALSE);
        finish_setup(answer == 1 /* primary owner */);
        if (answer == 1) g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        g_dbus_node_info_unref(node);
        g_object_unref(connection);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void finish_setup(bool ok) {
        std::lock_guard lock(mutex_);
        (ok ? ready_ : failed_) = true;
        changed_.notify_all();
    }

    void on_inhibit(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar *what, *who, *why, *mode;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        if (::pipe(ends) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Failed", "pipe");
            return;
        }
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({what, who, why, mode});
            kept_.push_back(ends[0]);
        }
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool failed_ = false;
    std::vector<Inhibit> calls_;
    std::vector<int> kept_;
};

// Whether the lock handed out is closed on the shell's side (every copy of the
// write end gone), waiting at most `ms`.
bool released(int read_end, int ms) {
    pollfd p{read_end, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLHUP);
}

TEST(KeepAwakeLinux, BlocksSleepOnlyAndReleasesTheLock) {
    // A bus of the test's own, named as the system bus for this process.
    testhost::PrivateDbus bus("DBUS_SYSTEM_BUS_ADDRESS");
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());

    ASSERT_TRUE(os::keep_system_awake(true));
    ASSERT_EQ(logind.calls().size(), 1u);
    const Inhibit call = logind.calls()[0];
    // The system stays awake; the screen may still blank and lock.
    EXPECT_EQ(call.what, "sleep");
    EXPECT_EQ(call.mode, "block");
    EXPECT_FALSE(released(logind.lock_end(0), 0));

    // Held already: no second lock.
    ASSERT_TRUE(os::keep_system_awake(true));
    EXPECT_EQ(logind.calls().size(), 1u);

    ASSERT_TRUE(os::keep_system_awake(false));
    EXPECT_TRUE(released(logind.lock_end(0), 5000));

    // Wanted again: a fresh lock.
    ASSERT_TRUE(os::keep_system_awake(true));
    ASSERT_EQ(logind.calls().size(), 2u);
    ASSERT_TRUE(os::keep_system_awake(false));
    EXPECT_TRUE(released(logind.lock_end(1), 5000));
}

}  // namespace
