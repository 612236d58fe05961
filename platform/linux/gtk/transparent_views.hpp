// The transparent windows (the overlay button, the captions card): their
// shape where no compositor blends them and, painted without the GPU, their
// drawing from their pages' pictures. Main thread only.
#pragma once

#include "platform/linux/gtk/shell_view.hpp"
#include "platform/linux/gtk/window_shape.hpp"

namespace quorvel::platform::gtk::transparent_views {

// Gives the window the shape it takes now (none for a window that is not
// shaped), on the X server at once or with the frame being drawn.
void shape_window(View* view, window_shape::ShapeTiming timing = window_shape::ShapeTiming::now);
// "realize" of a transparent window: its shape on the X server.
void on_realize(GtkWidget*, gpointer data);
// Before a window drawn from its page's picture is hidden, and once it is.
void forget_picture(View* view);
// "composited-changed" of the screen (`data`: the Impl).
void on_composited_changed(GdkScreen*, gpointer data);
// Asks for a new picture of the view's page.
void ask_for_picture(View* view);
// After a script or an event sent to the page of `view` (null: none).
void picture_after_script(View* view);
// "draw" of a transparent view's web view painted without the GPU.
gboolean on_view_draw(GtkWidget*, cairo_t* cr, gpointer data);

}  // namespace quorvel::platform::gtk::transparent_views
