// A repair for GTK's XEmbed tray icons (the tray library's fallback when no
// StatusNotifier host runs, as with trayer): see xembed_icon_maps.cpp.
#pragma once

namespace quorvel::platform::gtk {

// Main thread, after gtk_init; installs the repair once, later calls do
// nothing.
void balance_xembed_icon_maps();

}  // namespace quorvel::platform::gtk
