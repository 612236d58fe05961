// System-wide keyboard shortcuts on X11: passive key grabs on the root
// window, on a connection of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/global_shortcuts.hpp"

using Display = struct _XDisplay;

namespace quorvel::platform {

// Has no main loop of its own: the program watches fd() for input and calls
// dispatch(), which handles every event waiting and calls the handlers. A
// register or unregister call may read events into the queue without
// handling them, so call dispatch() after those calls as well.
// Lock modifiers (x11::ModifierMap's rule: Caps Lock, and the modifiers Num
// Lock and Scroll Lock are bound to in the modifier map) are ignored when
// matching. They are read once at the start and again when the key map
// changes (a map change already queued is taken up by a registration), not
// at each registration.
class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    // `display_name` empty: $DISPLAY.
    static Result<std::unique_ptr<X11GlobalShortcuts>> open(const std::string& display_name);

    ~X11GlobalShortcuts() override;
    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    Status register_shortcut(std::string_view accelerator, ShortcutHandler handler) override;
    Status unregister_shortcut(std::string_view accelerator) override;

    // The connection's file descriptor.
    int fd() const;
    // Handles every event that is waiting, without blocking.
    void dispatch();

private:
    // `xkb_event`: the keyboard extension's event code (-1: none).
    X11GlobalShortcuts(Display* display, int xkb_event);

    // X modifier mask and X keycode.
    using Combination = std::pair<unsigned, int>;
    struct Entry {
        std::string accelerator;
        std::shared_ptr<ShortcutHandler> handler;
        bool down = false;
    };

    Result<Combination> combination(std::string_view accelerator) const;
    // Grabs `c` for every combination of the lock modifiers; the X error.
    int grab(const Combination& c);
    void ungrab(const Combination& c);
    // Reads the lock modifiers again; when they changed, every registered
    // combination is grabbed again for the new ones.
    void refresh_locks();
    // Whether `event` tells of a new key map (Xlib's copy is brought up to
    // date).
    bool map_changed(const union _XEvent& event);
    // Takes the map changes already queued, and follows them.
    void follow_queued_map_changes();
    void deliver(const Combination& c, ShortcutState state);

    Display* display_;
    int xkb_event_;
    unsigned locks_ = 0;
    std::map<Combination, Entry> registered_;
};

}  // namespace quorvel::platform
