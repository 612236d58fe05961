#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/xtest_key_sender.hpp"

#include <array>
#include <thread>
#include <vector>

namespace quorvel::platform {
namespace {

bool is_lock_key(Display* display, KeyCode code) {
    const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
    return sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Scroll_Lock;
}

// The keys of the modifier map (modifiers and locks), as a key-state mask.
std::array<char, 32> modifier_keys(Display* display) {
    std::array<char, 32> keys{};
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) {
        return keys;
    }
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[i];
        if (code != 0) {
            keys[code / 8] = static_cast<char>(keys[code / 8] | (1 << (code % 8)));
        }
    }
    XFreeModifiermap(map);
    return keys;
}

}  // namespace

XTestKeySender::XTestKeySender(std::string display, std::chrono::milliseconds held_key_limit)
    : display_name_(std::move(display)), held_key_limit_(held_key_limit) {}

XTestKeySender::~XTestKeySender() { x11::close_display(display_); }

Status XTestKeySender::connect() {
    if (display_ != nullptr) {
        return ok_status();
    }
    auto opened = x11::open_display(display_name_, "synthetic key events");
    if (!opened.ok()) {
        return opened.error();
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(opened.value(), &event_base, &error_base, &major, &minor)) {
        const std::string name = DisplayString(opened.value());
        x11::close_display(opened.value());
        return make_error("The X display \"" + name + "\" has no XTEST extension for synthetic key events");
    }
    display_ = opened.value();
    return ok_status();
}

void XTestKeySender::wait_for_held_keys() {
    const std::array<char, 32> modifiers = modifier_keys(display_);
    const auto deadline = std::chrono::steady_clock::now() + held_key_limit_;
    for (;;) {
        std::array<char, 32> down{};
        XQueryKeymap(display_, down.data());
        bool held = false;
        for (std::size_t i = 0; i < down.size(); ++i) {
            held = held || (down[i] & ~modifiers[i]) != 0;
        }
        if (!held || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void XTestKeySender::release_held_modifiers() {
    std::array<char, 32> down{};
    XQueryKeymap(display_, down.data());
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (map == nullptr) {
        return;
    }
    // Lock (Caps Lock) and Mod2 (Num Lock) are left alone: they are locks,
    // not keys held down.
    for (int index : {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod3MapIndex, Mod4MapIndex, Mod5MapIndex}) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            const KeyCode code = map->modifiermap[index * map->max_keypermod + k];
            if (code == 0 || is_lock_key(display_, code)) {
                continue;
            }
            if ((down[code / 8] & (1 << (code % 8))) != 0) {
                XTestFakeKeyEvent(display_, code, False, CurrentTime);
            }
        }
    }
    XFreeModifiermap(map);
}

Status XTestKeySender::send(const KeyChord& chord) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto connected = connect(); !connected.ok()) {
        return connected;
    }
    const char name[2] = {chord.key, '\0'};
    const KeyCode key = XKeysymToKeycode(display_, XStringToKeysym(name));
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    if (key == 0 || (chord.control && control == 0) || (chord.shift && shift == 0)) {
        return make_error("No key of the current keyboard layout types \"" + std::string(name) + "\"");
    }
    std::vector<KeyCode> modifiers;
    if (chord.control) {
        modifiers.push_back(control);
    }
    if (chord.shift) {
        modifiers.push_back(shift);
    }

    x11::ErrorTrap trap(display_);
    wait_for_held_keys();
    release_held_modifiers();
    for (KeyCode m : modifiers) {
        XTestFakeKeyEvent(display_, m, True, CurrentTime);
    }
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    const bool down_failed = trap.sync() != 0;
    // Whatever happened, nothing is left pressed.
    trap.reset();
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
        XTestFakeKeyEvent(display_, *m, False, CurrentTime);
    }
    const bool up_failed = trap.sync() != 0;
    if (down_failed) {
        return make_error("Failed to send the key event (down)");
    }
    if (up_failed) {
        return make_error("Failed to send the key event (up)");
    }
    return ok_status();
}

}  // namespace quorvel::platform
