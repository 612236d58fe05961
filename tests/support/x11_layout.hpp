// Keyboard layouts on the test display as a user switches them: loaded with
// setxkbmap, a group made active as the layout switch key does, and the US
// layout put back for the tests that share the display.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quorvel::test {

// Loads a keyboard layout as a user would (setxkbmap) and makes `group`
// (0: the first) the active one, as the layout switch key does.
inline void use_layout(Display* own, const std::string& setxkbmap_args, int group) {
    ASSERT_EQ(std::system(("setxkbmap " + setxkbmap_args).c_str()), 0) << setxkbmap_args;
    XkbLockGroup(own, XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(own, False);
}

// The modifier Num Lock sets (Mod2 on nearly every map).
inline unsigned num_lock_mask(Display* own) {
    const unsigned mask = XkbKeysymToModifiers(own, XK_Num_Lock);
    return mask != 0 ? mask : Mod2Mask;
}

// The display is shared with the other tests: the US layout with its first
// group active, and Num Lock off, come back however the step ends.
struct UsLayoutAfterwards {
    Display* own;
    ~UsLayoutAfterwards() {
        if (std::system("setxkbmap -layout us -variant '' -option ''") != 0) {
            ADD_FAILURE() << "could not put the US layout back";
        }
        XkbLockGroup(own, XkbUseCoreKbd, 0);
        XkbLockModifiers(own, XkbUseCoreKbd, num_lock_mask(own), 0);
        XSync(own, False);
    }
};

}  // namespace quorvel::test
