/*
 * Turns accelerator texts into key grabs on the root window, and the key events those grabs bring
 * back into handler calls. A registration becomes a pair of modifier mask and key code, is grabbed
 * once per lock combination and then stored in registered_; dispatch() reduces each press to the
 * same kind of pair and looks it up there. The grabs on the server were made with the value of
 * locks_, so that field may change only between releasing the old grabs and taking the new ones.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_global_shortcuts.hpp"

#include <cstdio>
#include <vector>

#include "shell/accelerator.hpp"

namespace quorvel::platform {
namespace {

// The modifiers a combination is made of; others (the locks) are ignored.
constexpr unsigned kMatched = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Alt is taken as Mod1 and Super as Mod4, whatever the map binds there. Ctrl+Shift gives 4 | 1 =
// 5. Each mask used here must also be in kMatched, or dispatch() would strip it from the event and
// never find the entry.
unsigned x_modifiers(unsigned accelerator_modifiers) {
    unsigned out = 0;
    if ((accelerator_modifiers & shell::kModCtrl) != 0) {
        out |= ControlMask;
    }
    if ((accelerator_modifiers & shell::kModShift) != 0) {
        out |= ShiftMask;
    }
    if ((accelerator_modifiers & shell::kModAlt) != 0) {
        out |= Mod1Mask;
    }
    if ((accelerator_modifiers & shell::kModSuper) != 0) {
        out |= Mod4Mask;
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::open(const std::string& display_name) {
    auto opened = x11::open_display(display_name, "global keyboard shortcuts");
    if (!opened.ok()) {
        return opened.error();
    }
    // A held key then repeats its press without the release in between. A
    // server without it repeats press and release pairs.
    Bool supported = False;
    // dispatch() relies on this: repeated presses are swallowed while an entry is down, but a
    // repeated release would clear that mark and reach the handler.
    XkbSetDetectableAutoRepeat(opened.value(), True, &supported);
    // A connection that uses the keyboard extension hears of a new key map
    // through its events only (not through a core MappingNotify).
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(opened.value(), &opcode, &event_base, &error_base, &major, &minor)) {
        constexpr unsigned long kMapChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        // The mask is passed twice: which event bits to change, and the values they get.
        XkbSelectEvents(opened.value(), XkbUseCoreKbd, kMapChanges, kMapChanges);
    } else {
        // With -1, map_changed() and follow_queued_map_changes() skip their keyboard extension
        // branches and go by the core MappingNotify alone.
        event_base = -1;
    }
    // The new object owns the connection from here on and closes it in its destructor.
    return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(opened.value(), event_base));
}

X11GlobalShortcuts::X11GlobalShortcuts(Display* display, int xkb_event)
    : display_(display), xkb_event_(xkb_event), locks_(x11::lock_modifiers(display)) {}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    {
        // The trap works on the connection, so its block ends before the connection is closed.
        x11::ErrorTrap trap(display_);
        for (const auto& [c, entry] : registered_) {
            ungrab(c);
        }
    }
    x11::close_display(display_);
}

int X11GlobalShortcuts::fd() const { return ConnectionNumber(display_); }

Result<X11GlobalShortcuts::Combination> X11GlobalShortcuts::combination(std::string_view accelerator) const {
    auto parsed = shell::parse_accelerator(accelerator);
    if (!parsed.ok()) {
        return parsed.error();
    }
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display_, &min_keycode, &max_keycode);
    // X key codes are the evdev codes plus 8: evdev 30 becomes 38. Code 0 is refused by itself
    // below, since its sum of 8 can lie within the display's range.
    const int keycode = parsed->evdev + 8;
    if (parsed->evdev == 0 || keycode < min_keycode || keycode > max_keycode) {
        return make_error("The key " + parsed->key + " of the shortcut " + std::string(accelerator) +
                          " has no key code on this X display");
    }
    return Combination{x_modifiers(parsed->modifiers), keycode};
}

// Releases the variants that follow from the present locks_, so it must run before that field
// changes. Errors surface later, so the callers hold an ErrorTrap around it.
void X11GlobalShortcuts::ungrab(const Combination& c) {
    const Window root = DefaultRootWindow(display_);
    for (unsigned lock : x11::lock_combinations(locks_)) {
        XUngrabKey(display_, c.second, c.first | lock, root);
    }
}

int X11GlobalShortcuts::grab(const Combination& c) {
    x11::ErrorTrap trap(display_);
    const Window root = DefaultRootWindow(display_);
    // A passive grab matches the modifiers exactly, so a press with Num Lock on would miss a plain
    // grab. With Lock (2) and Mod2 (16) as locks, Ctrl (4) is grabbed as 4, 6, 20 and 22.
    for (unsigned lock : x11::lock_combinations(locks_)) {
        XGrabKey(display_, c.second, c.first | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    // XGrabKey has no reply; only this round trip shows whether one of the requests failed.
    const int error = trap.sync();
    if (error != 0) {
        // Some variants may have been grabbed before one failed.
        ungrab(c);
    }
    return error;
}

bool X11GlobalShortcuts::map_changed(const XEvent& event) {
    if (event.type == MappingNotify) {
        // The refresh call wants a pointer it may write through, hence the copy.
        XMappingEvent mapping = event.xmapping;
        XRefreshKeyboardMapping(&mapping);
        // A pointer mapping concerns mouse buttons and cannot move a lock modifier.
        return mapping.request != MappingPointer;
    }
    if (xkb_event_ >= 0 && event.type == xkb_event_) {
        // All events of the keyboard extension share one event code; xkb_type tells them apart.
        const auto* any = reinterpret_cast<const XkbAnyEvent*>(&event);
        if (any->xkb_type == XkbMapNotify) {
            XkbMapNotifyEvent map = *reinterpret_cast<const XkbMapNotifyEvent*>(&event);
            XkbRefreshKeyboardMapping(&map);
        }
        return any->xkb_type == XkbMapNotify || any->xkb_type == XkbNewKeyboardNotify;
    }
    return false;
}

void X11GlobalShortcuts::follow_queued_map_changes() {
    // Only the map changes are taken from the queue; key events wait there
    // for dispatch().
    bool changed = false;
    XEvent event;
    while (XCheckTypedEvent(display_, MappingNotify, &event)) {
        // map_changed() stands first so that it runs for each event; the other way round, || would
        // skip the refresh of Xlib's copy after the first change.
        changed = map_changed(event) || changed;
    }
    while (xkb_event_ >= 0 && XCheckTypedEvent(display_, xkb_event_, &event)) {
        changed = map_changed(event) || changed;
    }
    if (changed) {
        refresh_locks();
    }
}

void X11GlobalShortcuts::refresh_locks() {
    const unsigned locks = x11::lock_modifiers(display_);
    if (locks == locks_) {
        return;
    }
    {
        // Done while locks_ still has the old value. If Num Lock moved from Mod2 to Mod3,
        // ungrabbing with the new value would leave the Mod2 variants held on the server.
        x11::ErrorTrap trap(display_);
        for (const auto& [c, entry] : registered_) {
            ungrab(c);
        }
    }
    locks_ = locks;
    for (const auto& [c, entry] : registered_) {
        // Held before with the old locks; nothing better to do when another
        // program took one of the new combinations meanwhile.
        if (const int error = grab(c); error != 0) {
            // The entry stays registered without a grab, so it can still be unregistered, and the
            // next change of the locks tries it again.
            std::fprintf(stderr, "[quorvel] The shortcut %s could not be taken again after a keyboard change (X error %d)\n",
                         entry.accelerator.c_str(), error);
        }
    }
}

Status X11GlobalShortcuts::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
    auto c = combination(accelerator);
    if (!c.ok()) {
        return c.error();
    }
    const std::string text(accelerator);
    // Compared as mask and key code, so two spellings of one combination count as duplicates.
    if (registered_.count(*c) != 0) {
        return make_error(text + " is already registered");
    }
    if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(c->second), 0, 0) == NoSymbol) {
        return make_error("The key of the shortcut " + text + " is not on the current keyboard layout");
    }

    // grab() builds its variants from locks_, so a change already waiting has to be taken in
    // first.
    follow_queued_map_changes();
    const int error = grab(*c);
    if (error == BadAccess) {
        return make_error(text + " is already taken by another application");
    }
    if (error != 0) {
        return make_error("The X server refused the shortcut " + text + " (X error " + std::to_string(error) + ")");
    }
    // Stored only once the grab has succeeded; a refused shortcut leaves no entry behind.
    registered_[*c] = Entry{text, std::make_shared<ShortcutHandler>(std::move(handler)), false};
    return ok_status();
}

Status X11GlobalShortcuts::unregister_shortcut(std::string_view accelerator) {
    auto c = combination(accelerator);
    if (!c.ok()) {
        return c.error();
    }
    if (registered_.count(*c) == 0) {
        return make_error(std::string(accelerator) + " is not registered");
    }
    {
        x11::ErrorTrap trap(display_);
        ungrab(*c);
    }
    // If the key is down at this moment, no Released follows, as dispatch() finds no entry for it.
    registered_.erase(*c);
    return ok_status();
}

// The handler may register or unregister (itself too) while it runs: it is
// looked up afresh and kept alive by its own reference for the call.
void X11GlobalShortcuts::deliver(const Combination& c, ShortcutState state) {
    auto it = registered_.find(c);
    if (it == registered_.end()) {
        return;
    }
    const std::shared_ptr<ShortcutHandler> handler = it->second.handler;
    if (handler && *handler) {
        (*handler)(state);
    }
}

void X11GlobalShortcuts::dispatch() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress) {
            // Leaves only the modifiers a registration can contain: Ctrl with Num Lock on Mod2
            // arrives as 20 and is looked up as 4.
            const Combination c{event.xkey.state & kMatched & ~locks_, static_cast<int>(event.xkey.keycode)};
            auto it = registered_.find(c);
            // Further presses while it is down are the key's auto-repeat.
            if (it == registered_.end() || it->second.down) {
                continue;
            }
            // Set before the call, because the handler may unregister this shortcut and leave the
            // iterator invalid.
            it->second.down = true;
            deliver(c, ShortcutState::Pressed);
        } else if (event.type == KeyRelease) {
            // By the key alone: the modifiers may have been let go first.
            std::vector<Combination> released;
            // The entries are collected first and called afterwards, since a handler may change
            // registered_, which must not happen during this loop. One unregistered by an earlier
            // handler is then passed over by deliver().
            for (auto& [c, entry] : registered_) {
                if (entry.down && c.second == static_cast<int>(event.xkey.keycode)) {
                    entry.down = false;
                    released.push_back(c);
                }
            }
            for (const Combination& c : released) {
                deliver(c, ShortcutState::Released);
            }
        } else if (map_changed(event)) {
            refresh_locks();
        }
    }
}

}  // namespace quorvel::platform
