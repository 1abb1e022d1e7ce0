// The tray facility: icons found and removed by id, each with a tooltip, an
// image and a menu, whose menu choices and mouse events reach handlers on the
// main thread.
//
// The host registers its Tray in the state registry when it sets itself up;
// the shell finds it with app.try_state<host::Tray>().
//
// Threading: find() may be called from any thread (the tray guards its list
// with its own lock); every other operation, and every operation of an icon,
// is main-thread only. A background thread posts through App::run_on_main and
// looks the icon up again by id there.
#pragma once

#include "platform/host.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct TrayImage {
    std::vector<std::uint8_t> rgba;  // width * height pixels, top-down, R G B A
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayMenuEvent {
    std::string id;  // the chosen item's id
};

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { up, down };

    Kind kind = Kind::click;
    Button button = Button::left;          // click and double click
    ButtonState state = ButtonState::up;   // click
    std::optional<Position> position;      // physical pixels, when the platform tells
};

using TrayMenuHandler = std::function<void(App& app, const TrayMenuEvent& event)>;
using TrayIconHandler = std::function<void(App& app, const TrayIconEvent& event)>;

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    std::optional<TrayImage> image;  // none: an icon without an image
    std::vector<TrayMenuItem> menu;  // in display order; empty: no menu
    // The host opens the menu on a left click too unless this is turned off;
    // the right button's release always opens it.
    bool menu_on_left_click = true;
    TrayMenuHandler on_menu;
    TrayIconHandler on_icon;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    // Main thread.
    virtual Status set_tooltip(const std::string& text) = 0;
};

class Tray {
public:
    virtual ~Tray() = default;

    // Main thread. The tray keeps the icon until it is removed or the process
    // ends. An error when an icon of that id exists or the icon cannot be built;
    // nothing is left behind then.
    virtual Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) = 0;

    // Any thread.
    virtual std::shared_ptr<TrayIcon> find(const std::string& id) const = 0;

    // Main thread. True when an icon of that id was there; its menu goes with it.
    virtual bool remove(const std::string& id) = 0;
};

}  // namespace host
