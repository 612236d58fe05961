// The text of the focused editable element of the frontmost application,
// as the automatic-learning watcher reads it after a paste.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace quorvel {

// The whole text of the focused editable element, as the desktop reports it.
struct FocusedText {
    std::string text;

    bool operator==(const FocusedText&) const = default;
};

// Reads the focused element's text: an error text when the read failed,
// nothing when no editable element has the focus, else its text. May block
// for a while, so callers run it as a blocking job.
using FocusedTextReader = std::function<Result<std::optional<FocusedText>>()>;

// The reader where the desktop offers none: it reports that no text
// element is focused, every time and without reading anything; the watcher
// then learns nothing. The program reads through the desktop's
// accessibility interface instead (recorder/focused_field.hpp).
Result<std::optional<FocusedText>> capture_focused_text();

}  // namespace quorvel
