// The tray (status-area) icon and its menu. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform {

struct TrayMenuItem {
    std::string id;
    std::string text;
};

// What the platform reports of the pointer on the icon.
enum class TrayIconEvent {
    LeftClickReleased,  // a left-button click, reported on release
    LeftDoubleClick,
    Other,              // presses, other buttons, the pointer entering, moving or leaving
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    // Show the application's window icon; false: no image.
    bool with_icon = true;
    // A left click opens the menu.
    bool menu_on_left_click = false;
};

class Tray {
public:
    virtual ~Tray() = default;

    // Creates the menu items, in order, then the menu holding them. Fails with
    // the platform's text when an item or the menu cannot be created.
    virtual Status build_menu(const std::vector<TrayMenuItem>& items) = 0;

    // Shows the icon with the menu built before. `on_menu` gets the id of the
    // chosen item; `on_icon` the events on the icon. Both run on the main thread.
    virtual Status create_icon(const TraySpec& spec, std::function<void(std::string_view item_id)> on_menu,
                               std::function<void(TrayIconEvent)> on_icon) = 0;
};

}  // namespace quorvel::platform
