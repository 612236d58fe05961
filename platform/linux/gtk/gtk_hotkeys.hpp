// The global shortcuts and the Caps Lock tap of the running program: the X11
// services, their events handled on the GTK main loop.
#pragma once

#include <memory>
#include <string>

#include "platform/capslock_tap.hpp"
#include "platform/global_shortcuts.hpp"

namespace quorvel::platform::gtk {

// The shortcut service on the default display, watched by the main loop.
// When it cannot connect, every registration fails with the reason.
std::shared_ptr<GlobalShortcuts> open_global_shortcuts();

// A new Caps Lock tap on the default display; when none can be made, a tap
// whose run fails with the reason.
std::shared_ptr<CapsLockTap> make_caps_lock_tap();

}  // namespace quorvel::platform::gtk
