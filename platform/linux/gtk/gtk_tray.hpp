// The tray icon on libayatana-appindicator (StatusNotifierItem, with the
// library's own fallback to the XEmbed tray). Main thread only.
//
// The indicator protocol reports no click on the icon itself: a click opens
// the menu, whose first item shows the window; a middle click (the
// "secondary activation") chooses the "show" item directly, on the XEmbed
// fallback's icon too. The icon events callback is therefore never called.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"

namespace quorvel::platform::gtk {

class AyatanaTray final : public Tray {
public:
    // `icon_rgba`: the window icon, `icon_size` square, rows top to bottom;
    // empty for none. The bytes outlive the tray.
    AyatanaTray(std::span<const std::uint8_t> icon_rgba, int icon_size);
    ~AyatanaTray() override;
    AyatanaTray(const AyatanaTray&) = delete;
    AyatanaTray& operator=(const AyatanaTray&) = delete;

    Status build_menu(const std::vector<TrayMenuItem>& items) override;
    Status create_icon(const TraySpec& spec, std::function<void(std::string_view item_id)> on_menu,
                       std::function<void(TrayIconEvent)> on_icon) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Removes the folder of the icon file in XDG_RUNTIME_DIR now, as the exit
// handlers would, for an end of the process that skips them; once, from
// any thread. Returns when the folder is gone (or there was none).
void remove_tray_icon_folder();

}  // namespace quorvel::platform::gtk
