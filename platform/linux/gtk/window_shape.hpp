// The bounding shape of a top-level window on the X server.
#pragma once

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_region cairo_region_t;

namespace quorvel::platform::gtk::window_shape {

// When a new shape takes effect on screen.
enum class ShapeTiming {
    // At once, with whatever the window holds.
    now,
    // Together with the frame being drawn now (call it from a "draw"
    // handler, after drawing): no other client of the X server sees the
    // window with its new shape before that frame's pixels are in it.
    with_this_frame,
};

// Main thread. Gives the realized top-level `window` the bounding shape
// `region` (in the window's application pixels; null: the whole window) on
// the X server, whether the window is shown or hidden, an empty region too.
// GDK hands a shape to the X server only while the window is shown, and a
// change to an empty one not even then: a window shaped through GDK keeps
// on screen the shape it had while it paints nothing, and is shown again
// with the shape it had when it was hidden. A shown window's frame from the
// window manager, when it is just the window's rectangle, takes the same
// shape in the same breath. `grows`: the shape holds pixels the old one did
// not (only then does `timing` matter). Does nothing for a window that is
// not realized or not on X11.
void set_bounding_shape(GtkWidget* window, const cairo_region_t* region, bool grows,
                        ShapeTiming timing = ShapeTiming::now);

}  // namespace quorvel::platform::gtk::window_shape
