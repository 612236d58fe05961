// The app's own URL scheme, serving the embedded front end, and where a
// page may go: the app's own pages stay in their views, and a link the user
// follows out of them opens in the user's browser. Main thread only.
#pragma once

#include "platform/linux/gtk/shell_view.hpp"

namespace quorvel::platform::gtk::app_scheme {

// Registers the app's scheme with `context`, served from `impl`'s assets.
void register_app_scheme(WebKitWebContext* context, Impl* impl);
// "decide-policy" and "create" of a web view.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

}  // namespace quorvel::platform::gtk::app_scheme
