// The window's own buttons floating over a page that draws its own title
// bar, and the hooks of automation runs (WebDriver). Main thread only.
#pragma once

#include "platform/linux/gtk/shell_view.hpp"

namespace quorvel::platform::gtk::window_buttons {

// The buttons (close, minimize, maximize) of `window`, the window of
// `view`; in automation runs, their place is reported (see the file).
GtkWidget* floating_window_buttons(GtkWidget* window, View* view, bool automation);
// Maximizes `window`, or restores a maximized one.
void maximize_clicked(GtkWindow* window);

#ifdef QUORVEL_AUTOMATION
// "close" of a web view under automation.
void on_view_close(WebKitWebView*, gpointer data);
// "automation-started" of the web context (`data`: the Impl).
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
#endif

}  // namespace quorvel::platform::gtk::window_buttons
