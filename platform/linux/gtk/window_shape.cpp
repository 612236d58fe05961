#include "platform/linux/gtk/window_shape.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <climits>
#include <vector>

namespace quorvel::platform::gtk::window_shape {
namespace {

short clamp_short(long value) {
    return static_cast<short>(value < SHRT_MIN ? SHRT_MIN : value > SHRT_MAX ? SHRT_MAX : value);
}

unsigned short clamp_ushort(long value) {
    return static_cast<unsigned short>(value < 0 ? 0 : value > USHRT_MAX ? USHRT_MAX : value);
}

// ---- the window manager's bare frame ----
//
// A reparenting window manager puts the window into a frame window of its
// own and gives the frame the window's shape once it hears of a change.
// Until then the X server shows the frame's background (black for a window
// with an alpha channel) wherever the frame's shape holds more than the
// window's: a window that shrinks or empties its shape would leave a black
// patch there for as long as the window manager takes (a busy one, tens of
// milliseconds). A frame that is exactly the window's rectangle (an
// undecorated window) takes the window's shape here in the same breath, as
// the window manager would; any other frame is left to its manager.
//
// Finding that frame takes round trips to the X server, so it is looked up
// once after the window is mapped, reparented or moved or resized (which
// its X events tell), and kept until the next of these.

struct FrameCache {
    bool known = false;
    ::Window frame = 0;
};

constexpr const char* kFrameCacheKey = "quorvel-bare-frame";

GdkFilterReturn forget_frame(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    switch (static_cast<XEvent*>(xevent)->type) {
        case MapNotify:
        case UnmapNotify:
        case ReparentNotify:
        case ConfigureNotify:
            static_cast<FrameCache*>(data)->known = false;
            break;
        default:
            break;
    }
    return GDK_FILTER_CONTINUE;
}

FrameCache* frame_cache(GdkWindow* gdk_window) {
    auto* cache = static_cast<FrameCache*>(g_object_get_data(G_OBJECT(gdk_window), kFrameCacheKey));
    if (cache == nullptr) {
        cache = new FrameCache;
        g_object_set_data_full(G_OBJECT(gdk_window), kFrameCacheKey, cache,
                               [](gpointer p) { delete static_cast<FrameCache*>(p); });
        gdk_window_add_filter(gdk_window, forget_frame, cache);
    }
    return cache;
}

// The frame that is exactly the window's rectangle, or 0 (called inside an
// X error trap).
::Window look_up_bare_frame(::Display* xdisplay, ::Window xid) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(xdisplay, xid, &root, &parent, &children, &count) == 0) {
        return 0;
    }
    if (children != nullptr) {
        XFree(children);
    }
    if (parent == 0 || parent == root) {
        return 0;
    }
    XWindowAttributes own{};
    XWindowAttributes frame{};
    if (XGetWindowAttributes(xdisplay, xid, &own) == 0 || XGetWindowAttributes(xdisplay, parent, &frame) == 0) {
        return 0;
    }
    if (own.x != 0 || own.y != 0 || own.border_width != 0 || own.width != frame.width || own.height != frame.height) {
        return 0;
    }
    return parent;
}

::Window bare_frame(GdkWindow* gdk_window, ::Display* xdisplay, ::Window xid) {
    if (!gdk_window_is_visible(gdk_window)) {
        return 0;
    }
    FrameCache* cache = frame_cache(gdk_window);
    if (!cache->known) {
        cache->frame = look_up_bare_frame(xdisplay, xid);
        cache->known = true;
    }
    return cache->frame;
}

// ---- a shape that grows with the frame being drawn ----
//
// The X server clips drawing to a window's shape, so a shape that grows must
// go before the pixels that fill it; and until those pixels are in, the
// grown part shows what the window held there before (for a window with an
// alpha channel and no compositor, black). GDK sends the frame's pixels
// only after the "draw" handlers return, and the X server may serve other
// clients (a screenshot, the window manager, the rest of the desktop)
// between the shape and those pixels, all the more on a busy machine. So
// the server is held for this connection from the shape until the frame's
// pixels are sent (the frame clock's "after-paint", in the same turn of the
// main loop, or an idle callback at the latest when drawing happened
// outside a frame). The requests in between are few and none waits on
// another client; the hold is released within that one turn.

struct HeldServer {
    GdkDisplay* display = nullptr;
    GdkFrameClock* clock = nullptr;
    gulong after_paint = 0;
    guint idle = 0;
};

void release(HeldServer* held) {
    if (held->after_paint != 0) {
        g_signal_handler_disconnect(held->clock, held->after_paint);
    }
    if (held->idle != 0) {
        g_source_remove(held->idle);
    }
    gdk_x11_display_ungrab(held->display);
    gdk_display_flush(held->display);
    if (held->clock != nullptr) {
        g_object_unref(held->clock);
    }
    g_object_unref(held->display);
    delete held;
}

void release_after_paint(GdkFrameClock*, gpointer data) {
    release(static_cast<HeldServer*>(data));
}

gboolean release_when_idle(gpointer data) {
    auto* held = static_cast<HeldServer*>(data);
    held->idle = 0;
    release(held);
    return G_SOURCE_REMOVE;
}

void hold_server_for_this_frame(GdkWindow* gdk_window) {
    auto* held = new HeldServer;
    held->display = GDK_DISPLAY(g_object_ref(gdk_window_get_display(gdk_window)));
    gdk_x11_display_grab(held->display);
    if (GdkFrameClock* clock = gdk_window_get_frame_clock(gdk_window); clock != nullptr) {
        held->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
        held->after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(release_after_paint), held);
    }
    held->idle = g_idle_add_full(G_PRIORITY_HIGH, release_when_idle, held, nullptr);
}

}  // namespace

void set_bounding_shape(GtkWidget* window, const cairo_region_t* region, bool grows, ShapeTiming timing) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
        return;
    }
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    ::Display* xdisplay = GDK_WINDOW_XDISPLAY(gdk_window);
    const ::Window xid = GDK_WINDOW_XID(gdk_window);
    const long scale = gdk_window_get_scale_factor(gdk_window);
    gdk_x11_display_error_trap_push(display);
    const ::Window frame = bare_frame(gdk_window, xdisplay, xid);
    if (grows && timing == ShapeTiming::with_this_frame && gdk_window_is_visible(gdk_window)) {
        hold_server_for_this_frame(gdk_window);
    }
    if (region == nullptr) {
        XShapeCombineMask(xdisplay, xid, ShapeBounding, 0, 0, None, ShapeSet);
        if (frame != 0) {
            XShapeCombineMask(xdisplay, frame, ShapeBounding, 0, 0, None, ShapeSet);
        }
    } else {
        const int count = cairo_region_num_rectangles(region);
        std::vector<XRectangle> rects;
        rects.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region, i, &r);
            rects.push_back(XRectangle{clamp_short(r.x * scale), clamp_short(r.y * scale),
                                       clamp_ushort(r.width * scale), clamp_ushort(r.height * scale)});
        }
        XShapeCombineRectangles(xdisplay, xid, ShapeBounding, 0, 0, rects.data(), count, ShapeSet, Unsorted);
        if (frame != 0) {
            XShapeCombineShape(xdisplay, frame, ShapeBounding, 0, 0, xid, ShapeBounding, ShapeSet);
        }
    }
    gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace quorvel::platform::gtk::window_shape
