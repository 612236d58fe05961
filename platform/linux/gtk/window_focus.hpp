// Whether a top-level window holds the keyboard focus, followed from the X
// server's focus events. A keyboard grab (keys held for a shortcut, this
// program's or another's) moves no focus: GTK counts the window inactive
// while the grab lasts, this does not.
#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace quorvel::platform::gtk {

// Main thread. Calls `changed` on each change, true when `window` (a
// top-level window) gains the focus and false when the focus leaves it for
// another window, also while keys are grabbed. Until its first focus event
// the window counts as without focus. The watch ends with the window and
// says nothing then.
void watch_window_focus(GtkWidget* window, std::function<void(bool focused)> changed);

}  // namespace quorvel::platform::gtk
