/*
 * The test host's tray, notifications and deep-link store record every call into mutex-guarded
 * lists the test can read. The tray also checks main-thread use through its TestApp and lets the
 * test play clicks and menu choices into the callbacks an icon was created with. Tooltips live
 * only in the tray's journal, and each icon reads its own back from there.
 */
#include "test_host/test_facilities.hpp"

#include "test_host/test_host.hpp"

namespace testhost {

// ------------------------------------------------------------------ tray

host::Status TestTrayIcon::set_tooltip(const std::string& text) {
    // The tooltip is stored only as a journal entry. A refused off-thread call leaves no entry, so
    // tooltip() does not change.
    return tray_.note("tray.set_tooltip(" + spec_.id + "," + text + ")");
}

std::string TestTrayIcon::tooltip() const {
    // The last tooltip set, else the one the icon was built with.
    const auto entries = tray_.journal();
    const std::string prefix = "tray.set_tooltip(" + spec_.id + ",";
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Cuts the prefix and the closing parenthesis: "tray.set_tooltip(main,Hi)" gives "Hi" for
        // an icon with id "main".
        if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size(), it->size() - prefix.size() - 1);
    }
    return spec_.tooltip;
}

host::Status TestTray::note(const std::string& entry) {
    // Counted before the check so off_main_thread_calls() covers calls that are refused. Only
    // calls on the main thread are journaled.
    if (!app_.on_main_thread()) ++off_main_;
    if (auto on_main = app_.require_main_thread(entry); !on_main) return on_main;
    std::lock_guard lock(mutex_);
    journal_.push_back(entry);
    return {};
}

host::Result<std::shared_ptr<host::TrayIcon>> TestTray::create(host::TrayIconSpec spec) {
    // The create is journaled before the scripted-failure and duplicate checks, so refused
    // attempts still appear in the journal.
    if (auto on_main = note("tray.create(" + spec.id + ")"); !on_main) return std::unexpected(on_main.error());
    if (fail_create_) return std::unexpected(std::string("scripted failure of tray.create"));
    std::lock_guard lock(mutex_);
    // A second icon with an existing id is refused rather than replacing the first.
    if (icons_.count(spec.id)) return std::unexpected("a tray icon " + spec.id + " exists");
    auto icon = std::make_shared<TestTrayIcon>(*this, std::move(spec));
    icons_[icon->id()] = icon;
    return icon;
}

std::shared_ptr<host::TrayIcon> TestTray::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return nullptr;
    return it->second;
}

bool TestTray::remove(const std::string& id) {
    // A call refused off the main thread returns false, as a missing id does.
    if (!note("tray.remove(" + id + ")")) return false;
    std::lock_guard lock(mutex_);
    return icons_.erase(id) > 0;
}

std::shared_ptr<TestTrayIcon> TestTray::icon(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return nullptr;
    return it->second;
}

std::vector<std::string> TestTray::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, icon] : icons_) out.push_back(id);
    return out;
}

std::vector<std::string> TestTray::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

int TestTray::menus_opened(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = menus_opened_.find(id);
    return it == menus_opened_.end() ? 0 : it->second;
}

void TestTray::click(const std::string& id, const host::TrayIconEvent& event) {
    // icon() releases the lock before the callback, so the callback may call back into the tray.
    auto target = icon(id);
    if (!target) return;
    const auto& spec = target->spec();
    using E = host::TrayIconEvent;
    // Only the release of a click counts. Presses and other event kinds never open a menu.
    const bool release = event.kind == E::Kind::click && event.state == E::ButtonState::up;
    if (release && (event.button == E::Button::right || (event.button == E::Button::left && spec.menu_on_left_click)) &&
        !spec.menu.empty()) {
        std::lock_guard lock(mutex_);
        ++menus_opened_[id];
    }
    // The icon callback runs for every event, whether or not a menu opened.
    if (spec.on_icon) spec.on_icon(app_, event);
}

void TestTray::choose(const std::string& id, const std::string& item_id) {
    auto target = icon(id);
    // A missing icon or an icon without a menu callback makes the choice a no-op.
    if (!target || !target->spec().on_menu) return;
    target->spec().on_menu(app_, host::TrayMenuEvent{item_id});
}

// ------------------------------------------------------------------ notifications

host::Status TestNotifications::show(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex_);
    // Recorded before the accept check, so refused notifications appear in calls() too.
    calls_.push_back({title, body});
    if (!accept_) return std::unexpected(std::string("scripted refusal"));
    return {};
}

std::vector<ShownNotification> TestNotifications::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ------------------------------------------------------------------ deep links

std::vector<std::string> TestDeepLinks::handle_launch(host::App& app, const std::vector<std::string>& args) {
    {
        // The lock is released before delegating, so the base class's handling runs without this
        // mutex held.
        std::lock_guard lock(mutex_);
        launches_.push_back(args);
    }
    return host::KeptDeepLinks::handle_launch(app, args);
}

std::vector<std::vector<std::string>> TestDeepLinks::launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

}  // namespace testhost
