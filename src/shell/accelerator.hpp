// Keyboard shortcuts as text: modifiers, then one key, joined by "+"
// ("CmdOrCtrl+Shift+Space"). Keys are named by their physical position, as a
// page's KeyboardEvent.code names them ("KeyK", "Digit5", "Semicolon");
// modifier names are read in any case.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::shell {

enum AcceleratorModifier : unsigned {
    kModCtrl = 1u << 0,   // "CmdOrCtrl", "Ctrl", "Control", "CommandOrControl"
    kModShift = 1u << 1,  // "Shift"
    kModAlt = 1u << 2,    // "Alt", "Option"
    kModSuper = 1u << 3,  // "Super", "Meta", "Cmd", "Command"
};

struct Accelerator {
    unsigned modifiers = 0;
    // The key's position name, as written ("Space").
    std::string key;
    // The key's Linux input-event code (KEY_SPACE = 57); an X server with
    // evdev key codes numbers the same key 8 higher. 0 for the few keys
    // Linux has no code for.
    int evdev = 0;

    bool operator==(const Accelerator&) const = default;
};

// Fails with a sentence naming what is wrong: an empty text or part, an
// unknown key or modifier, a modifier after the key, more than one key, or
// no key at all.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace quorvel::shell
