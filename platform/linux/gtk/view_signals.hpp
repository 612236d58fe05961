// What a view and its window hear from GTK and WebKit, told to the shell's
// hooks. Each handler takes its View as `data`. Main thread only.
#pragma once

#include "platform/linux/gtk/shell_view.hpp"

namespace quorvel::platform::gtk::view_signals {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data);
gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data);
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_unmap_event(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
void on_destroy(GtkWidget*, gpointer data);
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);

// Clicks pass through the window or not, as `view->ignore_cursor` says.
void apply_input_shape(View* view);

}  // namespace quorvel::platform::gtk::view_signals
