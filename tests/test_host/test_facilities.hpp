// The test host's tray and plug-in facilities: each records what the shell asks
// of it, lets a test script its answers and inject the events the desktop
// would send.
#pragma once

#include "platform/deep_links.hpp"
#include "platform/host.hpp"
#include "platform/notifications.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testhost {

class TestApp;
class TestTray;

class TestTrayIcon final : public host::TrayIcon {
public:
    TestTrayIcon(TestTray& tray, host::TrayIconSpec spec) : tray_(tray), spec_(std::move(spec)) {}
    const std::string& id() const override { return spec_.id; }
    host::Status set_tooltip(const std::string& text) override;

    const host::TrayIconSpec& spec() const { return spec_; }
    std::string tooltip() const;

private:
    TestTray& tray_;
    host::TrayIconSpec spec_;
};

// The host's tray. Every operation is journaled as "tray.<op>(args)"; a
// change made off the main thread is counted, fails the test and is refused,
// since only the main thread may touch the tray (find() is any thread).
class TestTray final : public host::Tray {
public:
    explicit TestTray(TestApp& app) : app_(app) {}

    host::Result<std::shared_ptr<host::TrayIcon>> create(host::TrayIconSpec spec) override;
    std::shared_ptr<host::TrayIcon> find(const std::string& id) const override;
    bool remove(const std::string& id) override;

    // ------------------------------------------------------------ test controls
    std::shared_ptr<TestTrayIcon> icon(const std::string& id) const;
    std::vector<std::string> ids() const;
    std::vector<std::string> journal() const;
    int off_main_thread_calls() const { return off_main_.load(); }
    void fail_create(bool fail) { fail_create_ = fail; }
    // How often the host opened an icon's menu for a click.
    int menus_opened(const std::string& id) const;

    // The desktop's side, delivered on the calling thread as the host does on
    // its main thread. A click opens the menu the way the host would: on the
    // right button's release, and on the left's when the icon allows it.
    void click(const std::string& id, const host::TrayIconEvent& event);
    void choose(const std::string& id, const std::string& item_id);

    // Internal.
    host::Status note(const std::string& entry);

private:
    TestApp& app_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TestTrayIcon>> icons_;
    std::map<std::string, int> menus_opened_;
    std::vector<std::string> journal_;
    std::atomic<int> off_main_{0};
    std::atomic<bool> fail_create_{false};
};

struct ShownNotification {
    std::string title;
    std::string body;
};

// Records every notification handed to it; accepts them unless told otherwise.
class TestNotifications final : public host::Notifications {
public:
    host::Status show(const std::string& title, const std::string& body) override;

    std::vector<ShownNotification> calls() const;  // every one handed over, refused ones too
    void set_accept(bool accept) { accept_ = accept; }

private:
    mutable std::mutex mutex_;
    std::vector<ShownNotification> calls_;
    std::atomic<bool> accept_{true};
};

// The facility's own keeping and reporting (host::KeptDeepLinks), with a
// record of every argument list handed over.
class TestDeepLinks final : public host::KeptDeepLinks {
public:
    using host::KeptDeepLinks::KeptDeepLinks;
    std::vector<std::string> handle_launch(host::App& app, const std::vector<std::string>& args) override;

    // Every argument list handed over, whole.
    std::vector<std::vector<std::string>> launches() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> launches_;
};

class TestSingleInstance final : public host::SingleInstance {
public:
    void stop_listening() override { ++stops_; }
    void release() override { ++releases_; }
    int stops() const { return stops_.load(); }
    int releases() const { return releases_.load(); }

private:
    std::atomic<int> stops_{0};
    std::atomic<int> releases_{0};
};

}  // namespace testhost
