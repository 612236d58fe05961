/*
 * Returns valid text unchanged and lets GLib repair the rest; lengths are passed, so an embedded
 * NUL counts as invalid.
 */
#include "platform/linux/gtk/glib_text.hpp"

#include <glib.h>

namespace quorvel::platform::gtk {

std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return text;
    }
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

}  // namespace quorvel::platform::gtk
