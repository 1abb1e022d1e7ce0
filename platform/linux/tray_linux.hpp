// The tray on Linux: each icon is a StatusNotifierItem of our own over GDBus,
// with its menu exported through libdbusmenu (com.canonical.dbusmenu), and
// registered with the desktop's org.kde.StatusNotifierWatcher whenever one
// is there.
//
// What the protocol lets us tell apart: Activate is a left click and
// SecondaryActivate a middle click, each reported as that button's release
// (the protocol carries no presses); the right click is the desktop's: it
// opens the exported menu itself, and a desktop that asks the item through
// ContextMenu is reported as a right release. Double clicks, presses and the
// pointer entering, moving and leaving are not told by the protocol.
// ItemIsMenu is true only when the icon wants its menu on the left click too.
#pragma once

#include "platform/host.hpp"
#include "platform/tray.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host::linux_host {

// ARGB32 in network byte order, as StatusNotifierItem's IconPixmap carries it.
std::vector<std::uint8_t> argb_from_rgba(const std::vector<std::uint8_t>& rgba);

class SniIcon;

class SniTray final : public host::Tray {
public:
    explicit SniTray(std::weak_ptr<App> app) : app_(std::move(app)) {}
    ~SniTray() override;

    Result<std::shared_ptr<host::TrayIcon>> create(host::TrayIconSpec spec) override;
    std::shared_ptr<host::TrayIcon> find(const std::string& id) const override;
    bool remove(const std::string& id) override;

    // The bus name under which the icon of `id` is exported ("" when none).
    std::string bus_name(const std::string& id) const;

private:
    std::weak_ptr<App> app_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SniIcon>> icons_;
    unsigned next_ = 0;
};

}  // namespace host::linux_host
