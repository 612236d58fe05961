// One reading of the X modifier map: which keys set which modifier and what
// those keys type. The shortcut grabs, the Caps Lock tap, the key sender and
// the main windows' key handling all decide from it, by one rule, which
// modifiers are locks.
#pragma once

#include <string>
#include <vector>

using Display = struct _XDisplay;

namespace quorvel::platform::x11 {

// The rule for locks, everywhere:
// - a lock key is a key that carries Caps_Lock, Shift_Lock, Num_Lock or
//   Scroll_Lock, in any group and at any level;
// - the lock modifiers are Lock, and every modifier from Mod1 to Mod5 that a
//   lock key is bound to, except the ones a shortcut is made of: Shift,
//   Control, Mod1 (Alt) and Mod4 (Super) are never locks, whatever keys the
//   map binds to them (the "both Shift keys toggle Caps Lock" option puts
//   Caps_Lock on the Shift keys, which stay Shift).
// A lock modifier is ignored by the shortcut grabs, and a key bound to it
// is never taken for a key the user holds down. Every other key of the map
// is a modifier the user may be holding.
class ModifierMap {
public:
    struct Key {
        unsigned char code = 0;
        // Bit r: the key is bound to modifier r (0 Shift, 1 Lock, 2 Control,
        // 3..7 Mod1..Mod5), as in the core modifier map.
        unsigned modifiers = 0;
        // What the key types in every group and at every level (KeySym
        // values; NoSymbol left out).
        std::vector<unsigned long> symbols;
    };

    ModifierMap() = default;
    explicit ModifierMap(std::vector<Key> keys);

    // The server's map as it stands now, in one round trip (the modifier map
    // and the symbols of every key). `ok()` is false when it could not be
    // read.
    static ModifierMap read(Display* display);

    bool ok() const { return ok_; }
    const std::vector<Key>& keys() const { return keys_; }

    static bool is_lock_symbol(unsigned long symbol);
    // The lock modifiers as an X modifier mask. A map that could not be
    // read gives Lock and Mod2 (where Num Lock sits on nearly every map).
    unsigned lock_modifiers() const { return locks_; }
    // The modifiers `code` is bound to (0: not in the map).
    unsigned modifiers_of(unsigned char code) const;
    // A key of the map is held as a modifier when it is bound to a modifier
    // that is not a lock (see the rule above).
    bool is_held_modifier(unsigned char code) const;
    // A key bound to modifier `row` (ShiftMapIndex...), the lowest key code
    // first; 0 when none is.
    unsigned char first_key(int row) const;
    // The name of a modifier set in the X modifier `state` that shortcut
    // texts cannot express: "Super", "Hyper" or "AltGr", by the symbols of
    // the keys bound to it; empty when there is none. Shift, Control and the
    // lock modifiers are ignored, and so is a modifier whose keys include an
    // Alt or Meta key (it reads as Alt).
    std::string unexpressible_modifier(unsigned state) const;

private:
    std::vector<Key> keys_;
    unsigned locks_ = 0;
    bool ok_ = false;
};

}  // namespace quorvel::platform::x11
