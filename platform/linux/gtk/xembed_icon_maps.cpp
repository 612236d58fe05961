// GDK freezes a toplevel's updates when it maps the window itself and thaws
// them on the MapNotify that follows (and freezes them again on an
// UnmapNotify). An XEmbed plug, such as the tray icon GtkStatusIcon makes
// when the tray library falls back to the XEmbed tray, is never mapped by
// GDK: the tray host maps it when it takes the icon up. Its first MapNotify
// then thaws what was never frozen, and GDK writes
// "gdk_window_thaw_toplevel_updates: assertion ... failed". A filter that
// sees the X events before GDK does freezes such a plug's updates just
// before that first MapNotify (and before any MapNotify not preceded by an
// UnmapNotify), so that GDK's thaw finds what it expects.
#include "platform/linux/gtk/xembed_icon_maps.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace quorvel::platform::gtk {
namespace {

// Set on a plug's window between an UnmapNotify (GDK froze its updates)
// and the next MapNotify (GDK thaws them).
constexpr const char* kFrozenByUnmap = "quorvel-frozen-by-unmap";

GdkWindow* plug_window(Window xid) {
    GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid);
    if (window == nullptr) {
        return nullptr;
    }
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    return widget != nullptr && GTK_IS_PLUG(widget) ? window : nullptr;
}

GdkFilterReturn before_gdk(GdkXEvent* native, GdkEvent*, gpointer) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == MapNotify && event->xmap.event == event->xmap.window) {
        if (GdkWindow* window = plug_window(event->xmap.window); window != nullptr) {
            if (g_object_get_data(G_OBJECT(window), kFrozenByUnmap) == nullptr) {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gdk_window_freeze_toplevel_updates_libgtk_only(window);
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
            g_object_set_data(G_OBJECT(window), kFrozenByUnmap, nullptr);
        }
    } else if (event->type == UnmapNotify && event->xunmap.event == event->xunmap.window) {
        if (GdkWindow* window = plug_window(event->xunmap.window); window != nullptr) {
            g_object_set_data(G_OBJECT(window), kFrozenByUnmap, GINT_TO_POINTER(1));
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
