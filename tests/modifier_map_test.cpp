// The one rule for lock modifiers, over modifier maps as X servers hold them
// (no display needed).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11_modifier_map.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quorvel::platform::x11 {
namespace {

using Key = ModifierMap::Key;

// Xlib's masks are macros of type int, one bit each. These carry them as unsigned, the type of the
// states and lock sets below.
constexpr unsigned kShift = ShiftMask;
constexpr unsigned kLock = LockMask;
constexpr unsigned kControl = ControlMask;

// The US layout's modifier map as Xorg builds it (key codes of evdev).
std::vector<Key> us_map() {
    // Mod3 has no key here and code 38 is absent. The cases below rely on both: Mod3 is free for
    // an extra lock or Hyper, and 38 stands for an ordinary key.
    return {
        {50, kShift, {XK_Shift_L}},
        {62, kShift, {XK_Shift_R}},
        {66, kLock, {XK_Caps_Lock}},
        {37, kControl, {XK_Control_L}},
        {105, kControl, {XK_Control_R}},
        {64, Mod1Mask, {XK_Alt_L, XK_Meta_L}},
        {204, Mod1Mask, {XK_Alt_L}},
        {205, Mod1Mask, {XK_Meta_L}},
        {77, Mod2Mask, {XK_Num_Lock}},
        {133, Mod4Mask, {XK_Super_L}},
        {134, Mod4Mask, {XK_Super_R}},
        {206, Mod4Mask, {XK_Super_L}},
        {207, Mod4Mask, {XK_Hyper_L}},
        {92, Mod5Mask, {XK_ISO_Level3_Shift}},
        {203, Mod5Mask, {XK_Mode_switch}},
    };
}

// The US map with `key` added, or put in place of the key of that code.
std::vector<Key> us_map_with(Key key) {
    std::vector<Key> keys = us_map();
    // Erasing first keeps one entry per key code. Moving Num Lock (77) to Mod3 must also take it
    // off Mod2, or Mod2 would still count as a lock. The lambda reads `key` by reference, so this
    // has to run before the move below.
    std::erase_if(keys, [&](const Key& k) { return k.code == key.code; });
    keys.push_back(std::move(key));
    return keys;
}

struct Case {
    const char* what;
    std::vector<Key> keys;
    // The complete set, compared for equality. Lock belongs to it even when no key is bound to it,
    // as in the empty map.
    unsigned locks;
    // Key codes held down as modifiers (released before a chord), and key
    // codes that are left alone (locks, or not in the map).
    std::vector<unsigned char> held;
    std::vector<unsigned char> left_alone;
    // Modifier states and the modifier named in them that shortcut texts
    // cannot express.
    std::vector<std::pair<unsigned, std::string>> unexpressible;
};

// Num_Lock or Scroll_Lock at any position of a key's keysyms makes that key's modifier a lock.
// Caps_Lock does not: on a Shift key or on Mod4 it leaves those as ordinary modifiers. A key is
// held if at least one of its modifiers is not a lock, so 66 on Lock and Mod4 is held, while 66 on
// Lock alone is not.
TEST(ModifierMap, OneRuleForLocksHeldKeysAndNames) {
    // Names follow the keysyms bound to a modifier, not its number: Super alone on Mod1 reads
    // "Super", and Alt beside Super on Mod4 gives "". Lock bits in a state are passed over, so
    // Mod2 with Mod4 still gives "Super".
    const Case cases[] = {
        {"the US layout", us_map(), kLock | Mod2Mask,
         {50, 62, 37, 105, 64, 133, 92},
         {66, 77, 38},
         {{Mod2Mask, ""}, {Mod1Mask, ""}, {Mod4Mask, "Super"}, {Mod5Mask, "AltGr"},
          {Mod2Mask | Mod4Mask, "Super"}, {kLock | Mod2Mask | Mod5Mask, "AltGr"}, {kShift | kControl, ""}}},
        {"Scroll Lock bound to Mod3", us_map_with({78, Mod3Mask, {XK_Scroll_Lock}}), kLock | Mod2Mask | Mod3Mask,
         {50, 64},
         {66, 77, 78},
         {{Mod3Mask, ""}, {Mod2Mask | Mod3Mask | Mod4Mask, "Super"}}},
        {"Scroll Lock at the second level of a Mod3 key", us_map_with({78, Mod3Mask, {XK_F13, XK_Scroll_Lock}}),
         kLock | Mod2Mask | Mod3Mask,
         {50},
         {78},
         {{Mod3Mask, ""}}},
        {"Num Lock in the second group of its key only",
         us_map_with({77, Mod2Mask, {XK_Pointer_EnableKeys, XK_Num_Lock}}), kLock | Mod2Mask,
         {},
         {77},
         {{Mod2Mask, ""}}},
        {"Num Lock bound to Mod3 instead of Mod2", us_map_with({77, Mod3Mask, {XK_Num_Lock}}), kLock | Mod3Mask,
         {},
         {77},
         {{Mod2Mask, ""}, {Mod3Mask, ""}}},
        {"both Shift keys together toggle Caps Lock (Caps_Lock on the Shift keys)",
         us_map_with({50, kShift, {XK_Shift_L, XK_Caps_Lock}}), kLock | Mod2Mask,
         {50, 62},
         {66, 77},
         {}},
        {"Caps Lock made a Control key", us_map_with({66, kControl, {XK_Control_L}}), kLock | Mod2Mask,
         {66},
         {77},
         {}},
        {"a Caps Lock key on Mod4 as well as Lock: Super stays a modifier",
         us_map_with({66, kLock | Mod4Mask, {XK_Caps_Lock}}), kLock | Mod2Mask,
         {66, 133},
         {77},
         {{Mod4Mask, "Super"}}},
        {"Alt bound to Mod4 with Super: it reads as Alt", us_map_with({108, Mod4Mask, {XK_Alt_R}}),
         kLock | Mod2Mask,
         {108},
         {},
         {{Mod4Mask, ""}}},
        {"Super bound to Mod1 alone", {{133, Mod1Mask, {XK_Super_L}}, {77, Mod2Mask, {XK_Num_Lock}}},
         kLock | Mod2Mask,
         {133},
         {77},
         {{Mod1Mask, "Super"}}},
        {"Hyper on Mod3", us_map_with({207, Mod3Mask, {XK_Hyper_L}}), kLock | Mod2Mask,
         {207},
         {},
         {{Mod3Mask, "Hyper"}, {Mod3Mask | Mod2Mask, "Hyper"}}},
        {"an empty map", {}, kLock, {}, {66, 50}, {{Mod4Mask, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ModifierMap map(c.keys);
        EXPECT_TRUE(map.ok());
        // An extra bit fails as well as a missing one: with Num Lock on Mod3 the set is 2 + 32 =
        // 34, without Mod2's 16.
        EXPECT_EQ(map.lock_modifiers(), c.locks);
        for (unsigned char code : c.held) {
            // The cast prints the code as a number; a stream would write an unsigned char as a
            // character.
            EXPECT_TRUE(map.is_held_modifier(code)) << "key code " << int(code);
        }
        for (unsigned char code : c.left_alone) {
            EXPECT_FALSE(map.is_held_modifier(code)) << "key code " << int(code);
        }
        for (const auto& [state, name] : c.unexpressible) {
            EXPECT_EQ(map.unexpressible_modifier(state), name) << "state " << state;
        }
    }
}

TEST(ModifierMap, TheKeyOfAModifierIsTheLowestBoundToIt) {
    const ModifierMap map(us_map());
    // The argument is a modifier's index (Control is 2), whereas modifiers_of returns masks
    // (Control is 4). Control has keys 37 and 105, and the lower is wanted.
    EXPECT_EQ(map.first_key(ControlMapIndex), 37);
    EXPECT_EQ(map.first_key(ShiftMapIndex), 50);
    // 0 means that no key is bound; X key codes start at 8, so it cannot be mistaken for one.
    EXPECT_EQ(map.first_key(Mod3MapIndex), 0);
    EXPECT_EQ(map.modifiers_of(92), Mod5Mask);
    EXPECT_EQ(map.modifiers_of(38), 0u);
}

}  // namespace
}  // namespace quorvel::platform::x11
