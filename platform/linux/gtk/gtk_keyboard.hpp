// The keyboard as the main loop's X connection sees it: what the keys of
// the user's layout type (shortcut labels), and focus losses caused by
// another program's keyboard grab. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_layout.hpp"

namespace quorvel::platform::gtk {

class GdkKeyboardLayout final : public KeyboardLayout {
public:
    GdkKeyboardLayout();
    ~GdkKeyboardLayout() override;
    GdkKeyboardLayout(const GdkKeyboardLayout&) = delete;
    GdkKeyboardLayout& operator=(const GdkKeyboardLayout&) = delete;

    Result<std::map<std::string, std::string>> key_labels(const std::vector<std::string>& positions) override;

    // `changed` runs when the labels of `positions` change: another layout
    // group chosen, or a new key map (setxkbmap).
    void watch(std::vector<std::string> positions, std::function<void()> changed);

private:
    void keymap_changed();
    static void on_keymap_signal(void* keymap, void* self);

    std::vector<std::string> watched_;
    std::function<void()> changed_;
    std::map<std::string, std::string> last_;
    unsigned long keys_handler_ = 0;
    unsigned long state_handler_ = 0;
};

// Notes, for the focus-out being handled now, whether it came from another
// client's keyboard grab (a combination that client holds was pressed).
// Installs its event filter once.
void watch_focus_grabs();

// When the focus-out being handled came from a keyboard grab: the keys held
// at that moment as an accelerator ("CmdOrCtrl+Alt+KeyJ"), or an empty text
// when they could not be read. Nothing for any other focus-out. Takes the
// note: a second call answers nothing.
std::optional<std::string> take_focus_grab();

// The name of a modifier held in the X modifier `state` of a key event that
// shortcut texts cannot express ("Super", "Hyper", "AltGr"), found by the
// keys the modifier map binds to it; empty when there is none (Shift,
// Ctrl, Alt and the lock modifiers are expressible or ignored). The map is
// read once and again after a change of the key map (x11::ModifierMap).
std::string unexpressible_modifier(unsigned state);

}  // namespace quorvel::platform::gtk
