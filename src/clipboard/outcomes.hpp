// What a paste or a selection capture did, beside its errors.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

struct PasteOutcome {
    // False when the paste keystroke was not typed because a key of the
    // user's was still held down: the text then stays on the clipboard,
    // and nothing is put back over it.
    bool typed = true;
    // The keystroke that pastes into the focused window, as a person names
    // it: "Ctrl+V", or "Ctrl+Shift+V" in a terminal.
    std::string keys;
};

struct CapturedSelection {
    // The copied text, unchanged (not trimmed); nothing when no text was
    // copied in time.
    std::optional<std::string> text;
    // True when the copy keystroke was not typed because a key of the
    // user's was still held down (nothing was copied then).
    bool keys_held = false;
};

}  // namespace quorvel
