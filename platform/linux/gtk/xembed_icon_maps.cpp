// GDK thaws a toplevel's updates on every MapNotify of it, to balance the
// freeze it holds until a map it asked for arrives; GTK thaws them on each
// ConfigureNotify that answers a size the window asked for, to balance the
// freeze it holds until then. An XEmbed plug, such as the tray icon
// GtkStatusIcon makes when the tray library falls back to the XEmbed tray,
// is never mapped by GDK: the tray host maps it when it takes the icon up,
// and answers its size requests when it lays its icons out. Whether the
// plug's updates are frozen for the map depends on the order in which the
// host resized and mapped it (with trayer, about half the starts each way).
// When they are not, GDK's thaw at the map finds nothing to thaw, or takes
// the freeze of a size request still unanswered, whose answer then finds
// nothing to thaw; each such thaw writes "gdk_window_thaw_toplevel_updates:
// assertion ... failed" and changes nothing. When they are, that thaw is
// what lets the icon be drawn.
//
// A filter that sees the X events before GDK does leaves the plug's updates
// frozen exactly once more than needed just before such a MapNotify: it
// thaws them itself and freezes them once. GDK's thaw then leaves them as a
// map of its own would, and the icon is drawn. (Only freezing, on top of a
// freeze that was already there, left the icon blank until the host
// happened to resize it again.) A plug's configure events are handed to GTK
// with that one assertion dropped: a size answered after the map thaws
// what is frozen, if anything. Both thaws with nothing frozen are dropped
// only there; every other message goes on as before.
#include "platform/linux/gtk/xembed_icon_maps.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstring>

namespace quorvel::platform::gtk {
namespace {

bool is_plug(GdkWindow* window) {
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    return widget != nullptr && GTK_IS_PLUG(widget);
}

GdkWindow* plug_window(Window xid) {
    GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid);
    if (window == nullptr) {
        return nullptr;
    }
    return is_plug(window) ? window : nullptr;
}

// Drops the assertion GDK writes when a thaw finds nothing frozen; any
// other message goes to GLib's default handler.
void drop_empty_thaw(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (message != nullptr && std::strstr(message, "gdk_window_thaw_toplevel_updates") != nullptr) {
        return;
    }
    g_log_default_handler(domain, level, message, data);
}

constexpr auto kTrapped = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL);

// Leaves `window`'s updates frozen exactly once by us, whatever they were.
void freeze_once(GdkWindow* window) {
    const guint trap = g_log_set_handler("Gdk", kTrapped, drop_empty_thaw, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_thaw_toplevel_updates_libgtk_only(window);
    g_log_remove_handler("Gdk", trap);
    gdk_window_freeze_toplevel_updates_libgtk_only(window);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// GTK's handler of every event, with a plug's configure events handed on
// under the trap.
void dispatch(GdkEvent* event, gpointer) {
    if (event->type == GDK_CONFIGURE && event->any.window != nullptr && is_plug(event->any.window)) {
        const guint trap = g_log_set_handler("Gdk", kTrapped, drop_empty_thaw, nullptr);
        gtk_main_do_event(event);
        g_log_remove_handler("Gdk", trap);
        return;
    }
    gtk_main_do_event(event);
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
        gdk_event_handler_set(dispatch, nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace quorvel::platform::gtk
