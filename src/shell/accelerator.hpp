// Keyboard shortcuts as text: modifiers, then one key, joined by "+"
// ("CmdOrCtrl+Shift+Space"). Keys are named by their physical position, as a
// page's KeyboardEvent.code names them ("KeyK", "Digit5", "Semicolon");
// modifier names are read in any case.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What each key position types in the user's keyboard layout, by position
// name: {"Semicolon": "Ö"} on a German layout. Positions left out are shown
// by their US character.
using KeyLabels = std::map<std::string, std::string>;

// The positions whose character depends on the layout: letters, digits and
// the punctuation keys.
const std::vector<std::string_view>& layout_key_names();

// The position name of a Linux input-event code ("KeyJ" for KEY_J), or
// nothing for a key no accelerator names.
std::optional<std::string_view> key_name_for_evdev(int evdev);

// The accelerator text of a key position with modifiers, in the order the
// shortcut capture writes them: "CmdOrCtrl+Shift+Alt+Super+KeyJ".
std::string accelerator_text(unsigned modifiers, std::string_view key);

// The text people read for an accelerator: "Ctrl+Shift+Space", "Caps Lock",
// "Ctrl+Shift+;" with a US layout and "Ctrl+Shift+Ö" with `labels` of a
// German one. A text that does not parse is shown as it is.
std::string shortcut_label(std::string_view accelerator, const KeyLabels& labels = {});

}  // namespace quorvel::shell
