#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/xtest_key_sender.hpp"

#include <array>
#include <thread>
#include <tuple>
#include <vector>

namespace quorvel::platform {
namespace {

// The server's keyboard map as it stands now: key types, symbols and the
// modifier map, read afresh (Xlib's own copy is only brought up to date by
// the events this connection never reads).
class KeyboardMap {
public:
    explicit KeyboardMap(Display* display)
        : desc_(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd)) {}
    ~KeyboardMap() {
        if (desc_ != nullptr) {
            XkbFreeKeyboard(desc_, 0, True);
        }
    }
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;

    bool ok() const { return desc_ != nullptr && desc_->map != nullptr; }

    // The symbol of the key's first level while `group` is active; NoSymbol
    // for a key without symbols.
    KeySym first_level(KeyCode code, int group) const {
        const int g = effective_group(code, group);
        return g < 0 ? NoSymbol : XkbKeySymEntry(desc_, code, 0, g);
    }

    // The key whose first level types `sym` while `group` is active; 0 when
    // none does.
    KeyCode key_typing(KeySym sym, int group) const {
        for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code) {
            if (first_level(static_cast<KeyCode>(code), group) == sym) {
                return static_cast<KeyCode>(code);
            }
        }
        return 0;
    }

    // A key code that no key uses: no symbol in any group and no modifier.
    // The highest such, as physical keys sit low; 0 when there is none.
    KeyCode spare() const {
        for (int code = desc_->max_key_code; code >= desc_->min_key_code; --code) {
            const auto k = static_cast<KeyCode>(code);
            if (desc_->map->modmap != nullptr && desc_->map->modmap[k] != 0) {
                continue;
            }
            const int count = XkbKeyNumSyms(desc_, k);
            const KeySym* syms = count > 0 ? XkbKeySymsPtr(desc_, k) : nullptr;
            bool used = false;
            for (int i = 0; i < count; ++i) {
                used = used || syms[i] != NoSymbol;
            }
            if (!used) {
                return k;
            }
        }
        return 0;
    }

private:
    // The group a key takes its symbols from while `group` is active: a key
    // with fewer groups wraps, clamps or redirects as its own setting says.
    int effective_group(KeyCode code, int group) const {
        const int groups = XkbKeyNumGroups(desc_, code);
        if (groups <= 0) {
            return -1;
        }
        if (group < groups) {
            return group;
        }
        const unsigned char info = XkbKeyGroupInfo(desc_, code);
        switch (XkbOutOfRangeGroupAction(info)) {
            case XkbClampIntoRange: return groups - 1;
            case XkbRedirectIntoRange: {
                const int target = XkbOutOfRangeGroupNumber(info);
                return target < groups ? target : 0;
            }
            default: return group % groups;
        }
    }

    XkbDescPtr desc_;
};

bool is_lock_key(const KeyboardMap& map, KeyCode code) {
    const KeySym sym = map.first_level(code, 0);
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

// A key that sets the modifier of row `index` of the modifier map (Shift,
// Control...), whichever keys the layout binds to it; 0 when none does.
KeyCode modifier_key(Display* display, int index) {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) {
        return 0;
    }
    KeyCode found = 0;
    for (int k = 0; k < map->max_keypermod && found == 0; ++k) {
        found = map->modifiermap[index * map->max_keypermod + k];
    }
    XFreeModifiermap(map);
    return found;
}

int active_group(Display* display) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
        return 0;
    }
    return state.group;
}

// Events this connection gets (mapping changes) are never needed: dropped
// so that they don't pile up.
void drop_events(Display* display) {
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
    }
}

}  // namespace

XTestKeySender::XTestKeySender(std::string display, std::chrono::milliseconds held_key_limit)
    : display_name_(std::move(display)), held_key_limit_(held_key_limit) {}

XTestKeySender::~XTestKeySender() {
    std::lock_guard<std::mutex> g(mutex_);
    if (display_ != nullptr) {
        put_back_spare();
    }
    x11::close_display(display_);
}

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
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(opened.value(), &opcode, &event_base, &error_base, &major, &minor)) {
        const std::string name = DisplayString(opened.value());
        x11::close_display(opened.value());
        return make_error("The X display \"" + name + "\" has no XKEYBOARD extension to read the keyboard layout");
    }
    display_ = opened.value();
    return ok_status();
}

bool XTestKeySender::wait_for_held_keys() {
    const std::array<char, 32> modifiers = modifier_keys(display_);
    const auto deadline = std::chrono::steady_clock::now() + held_key_limit_;
    for (;;) {
        std::array<char, 32> down{};
        XQueryKeymap(display_, down.data());
        bool held = false;
        for (std::size_t i = 0; i < down.size(); ++i) {
            held = held || (down[i] & ~modifiers[i]) != 0;
        }
        if (!held) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void XTestKeySender::release_held_modifiers() {
    std::array<char, 32> down{};
    XQueryKeymap(display_, down.data());
    const KeyboardMap keyboard(display_);
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (map == nullptr || !keyboard.ok()) {
        if (map != nullptr) {
            XFreeModifiermap(map);
        }
        return;
    }
    // Lock (Caps Lock) and the rows of Num Lock and Scroll Lock are left
    // alone: they are locks, not keys held down.
    for (int index : {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod3MapIndex, Mod4MapIndex, Mod5MapIndex}) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            const KeyCode code = map->modifiermap[index * map->max_keypermod + k];
            if (code == 0 || is_lock_key(keyboard, code)) {
                continue;
            }
            if ((down[code / 8] & (1 << (code % 8))) != 0) {
                XTestFakeKeyEvent(display_, code, False, CurrentTime);
            }
        }
    }
    XFreeModifiermap(map);
}

void XTestKeySender::put_back_spare() {
    if (spare_ == 0) {
        return;
    }
    const auto code = static_cast<KeyCode>(spare_);
    spare_ = 0;
    // Only when it still holds what was put there: a layout loaded since
    // has replaced the whole map.
    const KeyboardMap keyboard(display_);
    if (!keyboard.ok() || keyboard.first_level(code, 0) != spare_symbol_) {
        return;
    }
    KeySym none[2] = {NoSymbol, NoSymbol};
    x11::ErrorTrap trap(display_);
    XChangeKeyboardMapping(display_, code, 2, none, 1);
    trap.sync();
}

Result<ChordSent> XTestKeySender::send(const KeyChord& chord) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto connected = connect(); !connected.ok()) {
        return connected.error();
    }
    drop_events(display_);
    put_back_spare();

    const char name[2] = {chord.key, '\0'};
    const KeySym symbol = XStringToKeysym(name);
    if (symbol == NoSymbol) {
        return make_error("\"" + std::string(name) + "\" is not a key of a keyboard");
    }

    x11::ErrorTrap trap(display_);
    if (!wait_for_held_keys()) {
        return ChordSent::keys_held;
    }
    release_held_modifiers();

    // Read after the wait: the keys held may have switched the layout.
    const int group = active_group(display_);
    KeyCode key = 0;
    {
        const KeyboardMap keyboard(display_);
        if (!keyboard.ok()) {
            return make_error("Could not read the keyboard layout of the X display");
        }
        key = keyboard.key_typing(symbol, group);
        if (key == 0) {
            const KeyCode spare = keyboard.spare();
            if (spare == 0) {
                return make_error("No key of the current keyboard layout types \"" + std::string(name) +
                                  "\", and no spare key code is free to type it");
            }
            KeySym syms[2] = {symbol, symbol};
            trap.reset();
            XChangeKeyboardMapping(display_, spare, 2, syms, 1);
            if (trap.sync() != 0) {
                return make_error("No key of the current keyboard layout types \"" + std::string(name) +
                                  "\", and the X server refused a spare key code for it");
            }
            spare_ = spare;
            spare_symbol_ = symbol;
            key = spare;
        }
    }
    std::vector<KeyCode> modifiers;
    for (auto [wanted, row, what] : {std::tuple{chord.control, ControlMapIndex, "Control"},
                                     std::tuple{chord.shift, ShiftMapIndex, "Shift"}}) {
        if (!wanted) {
            continue;
        }
        const KeyCode m = modifier_key(display_, row);
        if (m == 0) {
            return make_error(std::string("No key of the current keyboard layout is ") + what);
        }
        modifiers.push_back(m);
    }

    trap.reset();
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
    return ChordSent::typed;
}

}  // namespace quorvel::platform
