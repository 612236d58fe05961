// GDK thaws a toplevel's updates on every MapNotify of it, to balance the
// freeze it holds until a map it asked for arrives. An XEmbed plug, such as
// the tray icon GtkStatusIcon makes when the tray library falls back to the
// XEmbed tray, is never mapped by GDK: the tray host maps it when it takes
// the icon up. Whether the plug's updates are frozen at that moment depends
// on the order in which the host resized and mapped it (with trayer, about
// half the starts each way). When they are not, GDK's thaw finds nothing to
// thaw and writes "gdk_window_thaw_toplevel_updates: assertion ... failed";
// when they are, that thaw is what lets the icon be drawn.
//
// A filter that sees the X events before GDK does leaves the plug's updates
// frozen exactly once more than needed just before such a MapNotify: it
// thaws them itself (the assertion of a thaw with nothing frozen is caught
// and dropped; nothing changes then) and freezes them once. GDK's thaw then
// leaves them as a map of its own would, and the icon is drawn. (Only
// freezing, on top of a freeze that was already there, left the icon blank
// until the host happened to resize it again.)
#include "platform/linux/gtk/xembed_icon_maps.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace quorvel::platform::gtk {
namespace {

GdkWindow* plug_window(Window xid) {
    GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid);
    if (window == nullptr) {
        return nullptr;
    }
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    return widget != nullptr && GTK_IS_PLUG(widget) ? window : nullptr;
}

// Drops the assertion GDK writes when a thaw finds nothing frozen.
void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Leaves `window`'s updates frozen exactly once by us, whatever they were.
void freeze_once(GdkWindow* window) {
    const guint trap = g_log_set_handler("Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                         drop_message, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_thaw_toplevel_updates_libgtk_only(window);
    g_log_remove_handler("Gdk", trap);
    gdk_window_freeze_toplevel_updates_libgtk_only(window);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GdkFilterReturn before_gdk(GdkXEvent* native, GdkEvent*, gpointer) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == MapNotify && event->xmap.event == event->xmap.window) {
        if (GdkWindow* window = plug_window(event->xmap.window); window != nullptr) {
            freeze_once(window);
        }
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void balance_xembed_icon_maps() {
    static const bool installed = [] {
        gdk_window_add_filter(nullptr, before_gdk, nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace quorvel::platform::gtk
