// Synthetic keystrokes into whatever window has the keyboard focus.
#pragma once

#include "util/result.hpp"

namespace quorvel::platform {

// One key with the modifiers held around it; `key` is a lower-case ASCII
// letter naming the key that types it on the current layout.
struct KeyChord {
    bool control = false;
    bool shift = false;
    char key = 0;

    bool operator==(const KeyChord&) const = default;
};

class KeySender {
public:
    virtual ~KeySender() = default;

    // Releases modifiers the user still holds, then types the chord: the
    // modifiers down, the key down and up, the modifiers up. Returns once the
    // events are sent, not once an application has handled them.
    virtual Status send(const KeyChord& chord) = 0;
};

}  // namespace quorvel::platform
