#include "platform/linux/gtk/window_focus.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <utility>

#include "platform/linux/x11_connection.hpp"

namespace quorvel::platform::gtk {
namespace {

struct Watch {
    GtkWidget* window = nullptr;
    std::function<void(bool)> changed;
    bool focused = false;
};

struct FocusEvent {
    Window window = 0;
    bool in = false;
    int mode = 0;
    int detail = 0;
};

// A focus change as GDK hears it: a core event, or an input-extension event
// when GDK uses that extension (its modes and details have the core values,
// plus the passive grab modes).
bool read_focus_event(const XEvent* event, FocusEvent& out) {
    if (event->type == FocusIn || event->type == FocusOut) {
        out = {event->xfocus.window, event->type == FocusIn, event->xfocus.mode, event->xfocus.detail};
        return true;
    }
    if (event->type != GenericEvent ||
        (event->xcookie.evtype != XI_FocusIn && event->xcookie.evtype != XI_FocusOut) ||
        event->xcookie.data == nullptr ||
        event->xcookie.extension != x11::input_extension_opcode(event->xany.display)) {
        return false;
    }
    const auto* focus = static_cast<const XIFocusInEvent*>(event->xcookie.data);
    out = {focus->event, event->xcookie.evtype == XI_FocusIn, focus->mode, focus->detail};
    return true;
}

GdkFilterReturn focus_filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    FocusEvent focus;
    if (!read_focus_event(static_cast<XEvent*>(raw), focus)) {
        return GDK_FILTER_CONTINUE;
    }
    GdkWindow* own = gtk_widget_get_window(watch->window);
    if (own == nullptr || !GDK_IS_X11_WINDOW(own) || focus.window != gdk_x11_window_get_xid(own)) {
        return GDK_FILTER_CONTINUE;
    }
    // A grab starting or ending moves no focus.
    if (focus.mode == XINotifyGrab || focus.mode == XINotifyUngrab || focus.mode == XINotifyPassiveGrab ||
        focus.mode == XINotifyPassiveUngrab) {
        return GDK_FILTER_CONTINUE;
    }
    // The focus comes from or goes to outside the window; a move between
    // the window and its own focus child (GDK's) changes nothing.
    if (focus.detail != NotifyAncestor && focus.detail != NotifyVirtual && focus.detail != NotifyNonlinear &&
        focus.detail != NotifyNonlinearVirtual) {
        return GDK_FILTER_CONTINUE;
    }
    if (focus.in != watch->focused) {
        watch->focused = focus.in;
        if (watch->changed) {
            watch->changed(focus.in);
        }
    }
    return GDK_FILTER_CONTINUE;
}

void end_watch(GtkWidget*, gpointer data) {
    gdk_window_remove_filter(nullptr, focus_filter, data);
    delete static_cast<Watch*>(data);
}

}  // namespace

void watch_window_focus(GtkWidget* window, std::function<void(bool focused)> changed) {
    auto* watch = new Watch{window, std::move(changed)};
    gdk_window_add_filter(nullptr, focus_filter, watch);
    g_signal_connect(window, "destroy", G_CALLBACK(end_watch), watch);
}

}  // namespace quorvel::platform::gtk
