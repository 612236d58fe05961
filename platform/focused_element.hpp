// The focused element of another application, as the desktop's
// accessibility interface describes it: what form-aware formatting and the
// automatic-learning watcher read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace quorvel::platform {

// The focused editable element of an application. A password field carries
// its role and the flag only: nothing else of it is read.
struct FocusedElement {
    // The accessibility role's name, for example "text", "entry" or
    // "password text".
    std::string role;
    // The element's own accessible name (a web page puts the label there).
    std::string name;
    // The names of the elements that label it, joined by one blank (where a
    // GTK entry's label is).
    std::string label;
    std::string description;
    // The hint text shown while the field is empty.
    std::string placeholder;
    // The web page's input type ("email", "tel", "url", ...); empty when the
    // toolkit does not report one.
    std::string input_type;
    bool is_password = false;
    // The element's whole text, when it was asked for (never for a password
    // field).
    std::optional<std::string> text;

    bool operator==(const FocusedElement&) const = default;
};

class FocusedElementReader {
public:
    virtual ~FocusedElementReader() = default;

    // The focused editable element of the application running as process
    // `pid`, with its text when `with_text`. Nothing when that application
    // cannot be read (not accessible, no active window, the focus on
    // something that takes no text); an error when it stopped answering or
    // a read failed. May block for a few hundred milliseconds; safe to call
    // from several threads.
    virtual Result<std::optional<FocusedElement>> read_focused(std::int64_t pid, bool with_text) = 0;
};

}  // namespace quorvel::platform
