// Form-aware formatting: the dictated text reshaped for the kind of form
// field that has the focus. The pieces live in forms/detect.hpp (FieldHint,
// FieldKind), forms/classify.hpp (classify) and forms/format.hpp (format).
#pragma once

#include <string_view>

namespace quorvel::forms {

// True when the application key names a known web browser. Compared
// exactly, case-sensitive: "chrome" is one, "Chrome" is not.
bool is_browser(std::string_view app_key);

}  // namespace quorvel::forms
