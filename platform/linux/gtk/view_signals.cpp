#include "platform/linux/gtk/view_signals.hpp"

#include <cstdio>

#include "platform/linux/gtk/gtk_keyboard.hpp"
#include "platform/linux/gtk/transparent_views.hpp"

namespace quorvel::platform::gtk::view_signals {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_STARTED && view->impl->hooks.on_page_load_started) {
        view->impl->hooks.on_page_load_started(view->label);
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        transparent_views::picture_after_script(view);
    }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
        view->have_press = true;
        view->press_button = event->button;
        view->press_time = event->time;
        view->press_x_root = event->x_root;
        view->press_y_root = event->y_root;
    }
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->impl->hooks.on_focus) {
        view->impl->hooks.on_focus(view->label, true);
    }
    return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (!view->impl->hooks.on_key_with_unexpressible_modifier || event->is_modifier != 0) {
        return FALSE;
    }
    const unsigned state = event->state;
    return view->impl->hooks.on_key_with_unexpressible_modifier(
               view->label, [state] { return unexpressible_modifier(state); })
               ? TRUE
               : FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* view = static_cast<View*>(data);
    // Another program's keyboard grab takes the focus only while its keys
    // are held; when the application keeps it, neither the window nor the
    // web view hears of that loss.
    if (auto combination = take_focus_grab();
        combination && view->impl->hooks.on_focus_grabbed && view->impl->hooks.on_focus_grabbed(view->label, *combination)) {
        return TRUE;
    }
    if (view->impl->hooks.on_focus) {
        view->impl->hooks.on_focus(view->label, false);
    }
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->impl->hooks.on_close_request && view->impl->hooks.on_close_request(view->label)) {
        return TRUE;
    }
    return FALSE;
}

void apply_input_shape(View* view) {
    if (view->ignore_cursor) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(view->window, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(view->window, nullptr);
    }
}

namespace {

// Tells the hook when the window comes on screen or leaves it.
void report_visibility(View* view) {
    const bool now = view->alive && view->mapped && !view->iconified;
    if (now == view->on_screen) {
        return;
    }
    view->on_screen = now;
    if (view->impl->hooks.on_visibility) {
        view->impl->hooks.on_visibility(view->label, now);
    }
}

}  // namespace

// A reparenting window manager copies the input shape to its frame only when
// it hears of a change after managing the window (openbox does so): a shape
// set before the window was mapped is set again once it is.
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->ignore_cursor) {
        gtk_widget_input_shape_combine_region(view->window, nullptr);
        apply_input_shape(view);
    }
    view->mapped = true;
    ++view->shows;
    report_visibility(view);
    if (view->cpu_painted) {
        // Shaped to what its page paints, the window may not be drawn
        // before its first picture is in.
        transparent_views::ask_for_picture(view);
    }
    return FALSE;
}

gboolean on_unmap_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->mapped = false;
    // Hidden before its first picture came, the window was drawn by the
    // engine: its store holds that look now.
    view->pictured = true;
    transparent_views::forget_picture(view);
    report_visibility(view);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    report_visibility(view);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->mapped = false;
    report_visibility(view);
    view->impl->view_gone(view);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* view = static_cast<View*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was terminated";
    std::fprintf(stderr, "[quorvel] The web process of the %s window %s\n", view->label.c_str(), why);
    if (view->impl->hooks.on_web_process_gone) {
        view->impl->hooks.on_web_process_gone(view->label);
    }
}

}  // namespace quorvel::platform::gtk::view_signals
