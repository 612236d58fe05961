#include "platform/linux/gtk/window_shape.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <climits>
#include <vector>

namespace quorvel::platform::gtk {
namespace {

short clamp_short(long value) {
    return static_cast<short>(value < SHRT_MIN ? SHRT_MIN : value > SHRT_MAX ? SHRT_MAX : value);
}

unsigned short clamp_ushort(long value) {
    return static_cast<unsigned short>(value < 0 ? 0 : value > USHRT_MAX ? USHRT_MAX : value);
}

// A reparenting window manager puts the window into a frame window of its
// own and gives the frame the window's shape once it hears of a change.
// Until then the X server shows the frame's background (black for a window
// with an alpha channel) wherever the frame's shape holds more than the
// window's: a window that shrinks or empties its shape would leave a black
// patch there for as long as the window manager takes (a busy one, tens of
// milliseconds). A frame that is exactly the window's rectangle (an
// undecorated window) takes the window's shape here in the same breath, as
// the window manager would; any other frame is left to its manager. Answers
// that frame, or 0.
::Window bare_frame(::Display* xdisplay, ::Window xid) {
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

}  // namespace

void set_bounding_shape(GtkWidget* window, const cairo_region_t* region) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
        return;
    }
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    ::Display* xdisplay = GDK_WINDOW_XDISPLAY(gdk_window);
    const ::Window xid = GDK_WINDOW_XID(gdk_window);
    const long scale = gdk_window_get_scale_factor(gdk_window);
    gdk_x11_display_error_trap_push(display);
    // The frame is looked up first (round trips to the X server), so that
    // the window and its frame change their shapes in one go.
    const ::Window frame = gdk_window_is_visible(gdk_window) ? bare_frame(xdisplay, xid) : 0;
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

}  // namespace quorvel::platform::gtk
