/*
 * Launches the desktop's handler for an address and reports the outcome as a status. `open` strips
 * the variables named at construction from a fresh launch context, asks GIO to launch, and turns a
 * failure into an error text.
 */
#include "platform/linux/gtk/gio_url_opener.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace quorvel::platform::gtk {

GioUrlOpener::GioUrlOpener(std::vector<std::string> own_variables) : own_variables_(std::move(own_variables)) {}

Status GioUrlOpener::open(std::string_view url) {
    const std::string address(url);
    // A context of its own per call: it copies the environment as it is now.
    GAppLaunchContext* context = g_app_launch_context_new();
    // Unsetting works on the context's copy, so this process keeps its own variables.
    for (const std::string& name : own_variables_) {
        g_app_launch_context_unsetenv(context, name.c_str());
    }
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(address.c_str(), context, &error);
    g_object_unref(context);
    if (!launched) {
        std::string message = error != nullptr && error->message != nullptr ? error->message : "";
        if (error != nullptr) {
            g_error_free(error);
        }
        // Without a text from GIO the error names the address instead.
        if (message.empty()) {
            message = "no application can open " + address;
        }
        return make_error(message);
    }
    return ok_status();
}

}  // namespace quorvel::platform::gtk
