#pragma once
// Text handed to GLib, GTK and D-Bus, which take UTF-8 only.

#include <string>

namespace quorvel::platform::gtk {

// `text` itself when it is valid UTF-8; otherwise a copy in which every
// ill-formed sequence is replaced by U+FFFD.
std::string valid_utf8(const std::string& text);

}  // namespace quorvel::platform::gtk
