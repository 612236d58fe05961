/*
 * Reads the server's modifier map into a list of keys and answers from it which modifiers are
 * locks and which keys set them. read() collects the keys and hands them to the constructor, which
 * sorts them and works out the lock mask once; the lookups then need no further contact with the
 * server.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "platform/linux/x11_modifier_map.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::platform::x11 {
namespace {

// The modifiers shortcuts are made of: never locks.
constexpr unsigned kNeverLocks = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

bool carries(const ModifierMap::Key& key, std::initializer_list<unsigned long> symbols) {
    return std::any_of(key.symbols.begin(), key.symbols.end(), [&](unsigned long s) {
        return std::find(symbols.begin(), symbols.end(), s) != symbols.end();
    });
}

}  // namespace

ModifierMap::ModifierMap(std::vector<Key> keys) : keys_(std::move(keys)), ok_(true) {
    // first_key() depends on this order to return the lowest key code.
    std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.code < b.code; });
    locks_ = LockMask;
    for (const Key& key : keys_) {
        if (std::any_of(key.symbols.begin(), key.symbols.end(), is_lock_symbol)) {
            locks_ |= key.modifiers;
        }
    }
    // Num_Lock on a Mod2 key gives 2 | 16 = 18. Caps_Lock on a Shift key adds 1, which is cleared
    // again here.
    locks_ &= ~kNeverLocks;
}

ModifierMap ModifierMap::read(Display* display) {
    ModifierMap failed;
    // The result for a failed read: no keys, ok() false, and a usable guess at the locks.
    failed.locks_ = LockMask | Mod2Mask;
    // Asked of the server, not of Xlib's copy of the key map, which only
    // the events of the connection bring up to date.
    XkbDescPtr desc = XkbGetMap(display, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (desc == nullptr) {
        return failed;
    }
    if (desc->map == nullptr || desc->map->modmap == nullptr) {
        XkbFreeKeyboard(desc, 0, True);
        return failed;
    }
    std::vector<Key> keys;
    for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
        const auto k = static_cast<KeyCode>(code);
        // Keys without a modifier are left out, which is why modifiers_of() gives 0 for an
        // ordinary letter.
        if (desc->map->modmap[k] == 0) {
            continue;
        }
        Key key{k, desc->map->modmap[k], {}};
        // Counts the symbols of all groups and levels together, so a lock symbol on a shifted
        // level is found too.
        const int count = XkbKeyNumSyms(desc, k);
        const KeySym* syms = count > 0 ? XkbKeySymsPtr(desc, k) : nullptr;
        for (int i = 0; i < count; ++i) {
            if (syms[i] != NoSymbol) {
                key.symbols.push_back(syms[i]);
            }
        }
        keys.push_back(std::move(key));
    }
    // The symbols were copied into keys, so nothing points into the description any more.
    XkbFreeKeyboard(desc, 0, True);
    return ModifierMap(std::move(keys));
}

bool ModifierMap::is_lock_symbol(unsigned long symbol) {
    return symbol == XK_Caps_Lock || symbol == XK_Shift_Lock || symbol == XK_Num_Lock || symbol == XK_Scroll_Lock;
}

unsigned ModifierMap::modifiers_of(unsigned char code) const {
    for (const Key& key : keys_) {
        if (key.code == code) {
            return key.modifiers;
        }
    }
    return 0;
}

bool ModifierMap::is_held_modifier(unsigned char code) const {
    // A key that is not in the map has no modifiers and so is not held.
    return (modifiers_of(code) & ~locks_) != 0;
}

unsigned char ModifierMap::first_key(int row) const {
    for (const Key& key : keys_) {
        if ((key.modifiers & (1u << row)) != 0) {
            return key.code;
        }
    }
    return 0;
}

std::string ModifierMap::unexpressible_modifier(unsigned state) const {
    // With Mod2 and Mod4 set (80) and locks of 18, 64 remains, and only the row of Mod4 is looked
    // at.
    const unsigned candidates = state & (Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) & ~locks_;
    for (int row = Mod1MapIndex; row <= Mod5MapIndex; ++row) {
        if ((candidates & (1u << row)) == 0) {
            continue;
        }
        bool alt = false;
        std::string name;
        for (const Key& key : keys_) {
            if ((key.modifiers & (1u << row)) == 0) {
                continue;
            }
            alt = alt || carries(key, {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R});
            // The first key with a known symbol names the modifier, but the loop goes on, as a
            // later key may still carry Alt or Meta.
            if (!name.empty()) {
                continue;
            }
            if (carries(key, {XK_Super_L, XK_Super_R})) {
                name = "Super";
            } else if (carries(key, {XK_Hyper_L, XK_Hyper_R})) {
                name = "Hyper";
            } else if (carries(key, {XK_ISO_Level3_Shift, XK_ISO_Level5_Shift, XK_Mode_switch})) {
                name = "AltGr";
            }
        }
        // A modifier that reads as Alt, or has no known name, is passed over and the next one is
        // tried.
        if (!alt && !name.empty()) {
            return name;
        }
    }
    return "";
}

}  // namespace quorvel::platform::x11
