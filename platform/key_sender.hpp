// Synthetic keystrokes into whatever window has the keyboard focus.
#pragma once

#include <cctype>
#include <chrono>
#include <string>

#include "util/result.hpp"

namespace quorvel::platform {

// One key with the modifiers held around it; `key` is a lower-case ASCII
// letter: the chord's key is the one that types it in the keyboard layout
// (and layout group) active when the chord goes out.
struct KeyChord {
    bool control = false;
    bool shift = false;
    char key = 0;

    bool operator==(const KeyChord&) const = default;
};

// How a person would name the chord: "Ctrl+V", "Ctrl+Shift+C".
inline std::string chord_label(const KeyChord& chord) {
    std::string label;
    if (chord.control) {
        label += "Ctrl+";
    }
    if (chord.shift) {
        label += "Shift+";
    }
    label += static_cast<char>(std::toupper(static_cast<unsigned char>(chord.key)));
    return label;
}

// What became of a chord that met no error.
enum class ChordSent {
    typed,
    // Nothing was typed: a key of the user's (not a modifier) was still held
    // down when the wait for it ran out, and a chord typed then would reach
    // whoever grabbed that key instead of the focused window.
    keys_held,
};

class KeySender {
public:
    virtual ~KeySender() = default;

    // Waits a while for keys the user still holds, releases modifiers the
    // user still holds, then types the chord: the modifiers down, the key
    // down and up, the modifiers up. Returns once the events are sent, not
    // once an application has handled them. An error when the chord could
    // not be typed (no key types its letter, the display is gone...).
    virtual Result<ChordSent> send(const KeyChord& chord) = 0;

    // Waits until the user holds no key down (modifiers included), at most
    // `limit`: true once every key is up, false at the limit or when the
    // keys cannot be read. Looks now and then, cheaply, and never waits for
    // a send under way nor makes one wait.
    virtual bool wait_until_keys_up(std::chrono::milliseconds limit) = 0;

    // For the program's orderly end: a send under way stops waiting (for
    // keys the user holds, for the application to read the chord) and
    // returns at once with what it has done; a later send does not wait for
    // held keys, and for the application at most a short, bounded while.
    // Never waits itself; may be called from any thread.
    virtual void stop_waiting() = 0;
};

}  // namespace quorvel::platform
