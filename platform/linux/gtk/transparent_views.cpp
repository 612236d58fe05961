#include "platform/linux/gtk/transparent_views.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/linux/gtk/window_shape.hpp"

namespace quorvel::platform::gtk::transparent_views {

// ---- transparent windows without a compositor ----
//
// Without a compositing manager the X server blends nothing: a transparent
// window's clear parts show black, the overlay button as a black square and
// the captions card as a black bar. There such a window takes the shape of
// what it shows (the disc inscribed in it, or what its page paints), and
// where a compositor runs it has no shape. Both follow a compositor that
// starts or stops, also while the window is hidden: shown again, it never
// has a shape of before. A window shaped to its page's picture takes each
// shape as that picture is drawn (see `on_view_draw`), never before or
// after it: the X server would show black wherever the shape holds more
// than the picture paints. The input shape is left as the window has it (see
// `apply_input_shape`); X takes no input outside this shape either.

namespace {

cairo_region_t* disc_region(int width, int height) {
    cairo_region_t* region = cairo_region_create();
    const double radius = std::min(width, height) / 2.0;
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    for (int y = 0; y < height; ++y) {
        const double dy = y + 0.5 - cy;
        if (std::abs(dy) >= radius) {
            continue;
        }
        const double half = std::sqrt(radius * radius - dy * dy);
        const int left = static_cast<int>(std::lround(cx - half));
        const int right = static_cast<int>(std::lround(cx + half));
        if (right > left) {
            const cairo_rectangle_int_t row{left, y, right - left, 1};
            cairo_region_union_rectangle(region, &row);
        }
    }
    return region;
}

// The window's pixels where the picture (an image surface) is at least half
// opaque; none without a picture.
cairo_region_t* painted_region(cairo_surface_t* picture) {
    cairo_region_t* region = cairo_region_create();
    if (picture == nullptr) {
        return region;
    }
    double scale_x = 1;
    double scale_y = 1;
    cairo_surface_get_device_scale(picture, &scale_x, &scale_y);
    const int columns = cairo_image_surface_get_width(picture);
    const int rows = cairo_image_surface_get_height(picture);
    const int width = static_cast<int>(columns / scale_x);
    const int height = static_cast<int>(rows / scale_y);
    const int stride = cairo_image_surface_get_stride(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    for (int y = 0; y < height; ++y) {
        const int row = std::min(rows - 1, static_cast<int>(y * scale_y));
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        int start = -1;
        for (int x = 0; x <= width; ++x) {
            const bool shown =
                x < width && (pixels[std::min(columns - 1, static_cast<int>(x * scale_x))] >> 24) >= 128;
            if (shown && start < 0) {
                start = x;
            } else if (!shown && start >= 0) {
                const cairo_rectangle_int_t run{start, y, x - start, 1};
                cairo_region_union_rectangle(region, &run);
                start = -1;
            }
        }
    }
    return region;
}

}  // namespace

void shape_window(View* view, window_shape::ShapeTiming timing) {
    if (!view->alive || !view->transparent || view->shape == WindowShape::whole) {
        return;
    }
    if (view->shape == WindowShape::painted && !view->cpu_painted) {
        // Drawn by the engine itself (automation runs), whose picture is
        // not at hand here: the window stays whole.
        return;
    }
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(view->window));
    cairo_region_t* region = nullptr;
    if (view->shape == WindowShape::disc) {
        region = composited ? nullptr : disc_region(view->width, view->height);
    } else if (view->picture == nullptr) {
        // Nothing to draw (hidden, or shown before its first picture is
        // in): the window is empty, with a compositor too, which would
        // otherwise show the window's contents before anything is drawn in
        // them (black).
        region = cairo_region_create();
    } else {
        region = composited ? nullptr : cairo_region_copy(view->picture_region);
    }
    const bool same = region == nullptr ? view->shape_region == nullptr
                                        : view->shape_region != nullptr && cairo_region_equal(region, view->shape_region);
    if (same) {
        if (region != nullptr) {
            cairo_region_destroy(region);
        }
        return;
    }
    // Whether the new shape holds pixels the old one did not (none: the
    // whole window).
    bool grows = false;
    if (view->shape_region != nullptr) {
        if (region == nullptr) {
            grows = true;
        } else {
            cairo_region_t* added = cairo_region_copy(region);
            cairo_region_subtract(added, view->shape_region);
            grows = !cairo_region_is_empty(added);
            cairo_region_destroy(added);
        }
    }
    // Not through GTK: GDK keeps a shape from the X server while the window
    // is hidden or when it is empty (see `set_bounding_shape`). Before the
    // window is realized, `on_realize` sets it.
    window_shape::set_bounding_shape(view->window, region, grows, timing);
    if (view->shape_region != nullptr) {
        cairo_region_destroy(view->shape_region);
    }
    view->shape_region = region;
}

// The window's shape on the X server once it has an X window.
void on_realize(GtkWidget*, gpointer data) {
    auto* view = static_cast<View*>(data);
    window_shape::set_bounding_shape(view->window, view->shape_region, false);
}

namespace {

// The picture a transparent view is drawn from (null: none), and its shape.
void set_picture(View* view, cairo_surface_t* picture) {
    if (view->picture != nullptr) {
        cairo_surface_destroy(view->picture);
    }
    if (view->picture_region != nullptr) {
        cairo_region_destroy(view->picture_region);
    }
    view->picture = picture;
    view->picture_region = picture != nullptr && view->shape == WindowShape::painted ? painted_region(picture) : nullptr;
}

}  // namespace

// Before a window drawn from its page's picture is hidden, and once it is:
// shown again, it shows nothing until its page's picture of then is in. Its
// shape is emptied while it is still shown, so that no frame of the window
// manager is left with a shape of its own when it goes.
void forget_picture(View* view) {
    if (view->picture != nullptr) {
        set_picture(view, nullptr);
        shape_window(view);
    }
}

void on_composited_changed(GdkScreen*, gpointer data) {
    for (View* view : static_cast<Impl*>(data)->views) {
        shape_window(view);
    }
}

// ---- what the transparent windows show ----
//
// Painted without the GPU, the engine keeps a transparent view's picture in
// a store of this process and lays each update over what the store held:
// whatever a page drew half-transparent (a glow, a shadow, the edge of a
// line) and then took away or moved stays in that store, and a change drawn
// again and again (an animation) builds up into a solid blob. Painting that
// store can also hold the main loop for up to half a second after the
// window is shown, waiting for the web process. The web process's own
// picture of the page is always right. So a transparent view is drawn from
// that picture instead of the store: each time the view is to be drawn
// (the engine has an update, or the window was shown or exposed), the
// picture last received is painted and the page's picture is asked for
// again. One that differs from the picture shown is drawn at once; the
// next ask then brings the same picture back, and that ends it. Nothing is
// asked for while the page does not change. Until its first picture
// arrives the engine draws the view (its store holds no earlier look yet),
// which shows only where the window's shape lets it: the button's disc, but
// nothing of a window shaped to its picture, which stays empty until then.
// Shown again later, a view shows nothing until a picture of then is in. The
// pages themselves show looks without transitions or animated translucency
// on this path (each frame would be one more picture): their root element
// has the class "cpu-painted" (see `content_manager_for`).

namespace {

// Two pictures (image surfaces) with the same pixels.
bool same_picture(cairo_surface_t* a, cairo_surface_t* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    const int width = cairo_image_surface_get_width(a);
    const int height = cairo_image_surface_get_height(a);
    if (width != cairo_image_surface_get_width(b) || height != cairo_image_surface_get_height(b)) {
        return false;
    }
    const int stride_a = cairo_image_surface_get_stride(a);
    const int stride_b = cairo_image_surface_get_stride(b);
    const unsigned char* row_a = cairo_image_surface_get_data(a);
    const unsigned char* row_b = cairo_image_surface_get_data(b);
    for (int y = 0; y < height; ++y, row_a += stride_a, row_b += stride_b) {
        if (std::memcmp(row_a, row_b, static_cast<std::size_t>(width) * 4) != 0) {
            return false;
        }
    }
    return true;
}

void on_picture(GObject* source, GAsyncResult* result, gpointer data) {
    auto* view = static_cast<View*>(data);
    GError* error = nullptr;
    cairo_surface_t* taken = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    view->picture_asked = false;
    if (!view->alive || !view->mapped) {
        // Hidden meanwhile: shown again, it waits for a picture of then.
        view->picture_again = false;
        if (taken != nullptr) {
            cairo_surface_destroy(taken);
        }
        return;
    }
    if (view->picture_show != view->shows) {
        // Asked before the window was hidden and shown again: the page's
        // look of then.
        if (taken != nullptr) {
            cairo_surface_destroy(taken);
        }
        view->picture_again = false;
        ask_for_picture(view);
        return;
    }
    if (taken != nullptr) {
        // A copy of our own in memory, to compare with the one shown.
        double scale_x = 1;
        double scale_y = 1;
        cairo_surface_get_device_scale(taken, &scale_x, &scale_y);
        cairo_surface_t* copy = nullptr;
        if (cairo_surface_get_type(taken) == CAIRO_SURFACE_TYPE_IMAGE &&
            cairo_image_surface_get_format(taken) == CAIRO_FORMAT_ARGB32) {
            copy = cairo_surface_reference(taken);
        } else {
            double x1 = 0;
            double y1 = 0;
            double x2 = 0;
            double y2 = 0;
            cairo_t* probe = cairo_create(taken);
            cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
            cairo_destroy(probe);
            copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround((x2 - x1) * scale_x)),
                                              static_cast<int>(std::lround((y2 - y1) * scale_y)));
            cairo_surface_set_device_scale(copy, scale_x, scale_y);
            cairo_t* cr = cairo_create(copy);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(cr, taken, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
        }
        cairo_surface_destroy(taken);
        cairo_surface_flush(copy);
        // The engine leaves the picture's scale at 1 on a scaled display:
        // its pixels are the window's device pixels.
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view->web_view));
        if (scale > 1 && scale_x == 1 && scale_y == 1) {
            cairo_surface_set_device_scale(copy, scale, scale);
        }
        if (same_picture(view->picture, copy)) {
            cairo_surface_destroy(copy);
        } else {
            // Shaped to it when it is drawn.
            set_picture(view, copy);
            view->pictured = true;
            gtk_widget_queue_draw(GTK_WIDGET(view->web_view));
        }
    }
    if (view->picture_again) {
        view->picture_again = false;
        ask_for_picture(view);
    }
}

}  // namespace

void ask_for_picture(View* view) {
    if (view->picture_asked) {
        view->picture_again = true;
        return;
    }
    view->picture_asked = true;
    view->picture_show = view->shows;
    webkit_web_view_get_snapshot(view->web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_picture, view);
}

// After a script or an event sent to the page: its look may have changed
// where the window shows nothing (without a compositor, shaped to what the
// page painted before, it may show nothing at all, and then is never asked
// to draw), so a new picture is asked for.
void picture_after_script(View* view) {
    if (view != nullptr && view->alive && view->cpu_painted && view->mapped) {
        ask_for_picture(view);
    }
}

// Draws a transparent view in place of the engine.
gboolean on_view_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (!view->pictured) {
        // Shown for the first time: the engine's store holds no earlier look
        // of this view, so the engine draws it until the first picture is in
        // (a window shown only for a moment would otherwise stay blank then).
        // A window shaped to its picture shows none of that: its shape stays
        // empty until the picture is drawn.
        ask_for_picture(view);
        return FALSE;
    }
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (view->picture != nullptr) {
        cairo_set_source_surface(cr, view->picture, 0, 0);
    } else {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    // The picture is drawn into the frame GDK sends to the window once this
    // handler returns; its shape takes effect together with that frame (see
    // `set_bounding_shape`). What was drawn is sent first, so that the X
    // server holds for this frame no longer than its last few requests.
    cairo_surface_flush(cairo_get_target(cr));
    gdk_display_flush(gtk_widget_get_display(view->window));
    shape_window(view, window_shape::ShapeTiming::with_this_frame);
    ask_for_picture(view);
    return TRUE;
}

}  // namespace quorvel::platform::gtk::transparent_views
