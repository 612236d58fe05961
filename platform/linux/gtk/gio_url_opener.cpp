#include "platform/linux/gtk/gio_url_opener.hpp"

#include <gio/gio.h>

#include <string>

namespace quorvel::platform::gtk {

Status GioUrlOpener::open(std::string_view url) {
    const std::string address(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        std::string message = error != nullptr && error->message != nullptr ? error->message : "";
        if (error != nullptr) {
            g_error_free(error);
        }
        if (message.empty()) {
            message = "no application can open " + address;
        }
        return make_error(message);
    }
    return ok_status();
}

}  // namespace quorvel::platform::gtk
