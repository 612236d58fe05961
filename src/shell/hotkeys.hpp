// The global hotkeys: the toggle, push-to-talk and fix-up accelerators of
// the settings registered system-wide, the Caps Lock hook, and the short
// tasks that their presses and releases, the hook's events and the
// voice-activity auto-stop start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_handle.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/windows.hpp"
#include "shell/accelerator.hpp"
#include "shell/capslock.hpp"
#include "util/result.hpp"

namespace quorvel {
struct AppState;
struct Settings;
}

namespace quorvel::shell {

// The push-to-talk value served by the Caps Lock hook instead of a shortcut.
inline constexpr const char* kCapsLockHotkey = "CapsLock";

// A shortcut of the settings the system did not take.
struct RefusedShortcut {
    // "toggle", "push-to-talk" or "fix-up".
    std::string action;
    std::string accelerator;
    // The shortcut service's sentence ("… is already taken by another
    // application").
    std::string reason;

    bool operator==(const RefusedShortcut&) const = default;
};

// What the user reads about a refused shortcut: which one, what it is on
// their keyboard, why (in the words of refused_shortcut_message), that the
// others work and where to choose another ("Toggle shortcut Ctrl+Alt+J is
// already taken by another application. The other shortcuts work; choose
// another one for this action in the Recording section.").
std::string refused_shortcut_notice(const RefusedShortcut& refused, const KeyLabels& labels = {});

// What the user reads where they chose the shortcut: the key as it is on
// their keyboard, why the system refused it, and what to do ("Ctrl+Alt+J is
// already taken by another application. Choose another combination.").
std::string refused_shortcut_message(const RefusedShortcut& refused, const KeyLabels& labels = {});

class HotkeyControl {
public:
    virtual ~HotkeyControl() = default;

    // At start-up and on each save: registers the toggle, push-to-talk and
    // fix-up accelerators of `wanted` each on its own, so that one the
    // system refuses takes no other down; the record holds the ones
    // registered. Answers the refused ones (an empty fix-up is not one),
    // each also logged. Main thread.
    virtual std::vector<RefusedShortcut> register_each(const AppHandlePtr& app, AppState& state,
                                                       const Settings& wanted) = 0;

    // The shortcuts of the held settings that the system refused and that
    // are not registered now, each with the reason it gave. Main thread.
    virtual std::vector<RefusedShortcut> unavailable_shortcuts(AppState& state) = 0;

    // Registers the toggle, push-to-talk and fix-up accelerators of the held
    // settings; main thread. Answers the toggle or push-to-talk error, after
    // putting the previous registrations back each on its own (one the
    // system now refuses is left out of the record).
    virtual Status register_hotkeys(const AppHandlePtr& app, AppState& state) = 0;
    virtual void start_capslock_hook(const AppHandlePtr& app) = 0;
    virtual void stop_capslock_hook() = 0;

    // While the front end captures a new shortcut, the registered
    // combinations and the Caps Lock hook let go of their keys, so that the
    // page receives them; when the capture ends they take them again exactly
    // as registered meanwhile. Registrations made during a capture are still
    // checked with the system (and answer its refusal) before they let go.
    // Main thread; setting the state it is already in does nothing.
    virtual void set_capture_active(const AppHandlePtr& app, bool active) = 0;

    // Start a detached task and return at once.
    virtual void start_auto_stop_task(const AppHandlePtr& app) = 0;
    virtual void start_capslock_press_task(const AppHandlePtr& app) = 0;
    virtual void start_capslock_release_task(const AppHandlePtr& app) = 0;
};

struct HotkeyServices {
    // The system's shortcut service; used on the main thread only.
    std::shared_ptr<platform::GlobalShortcuts> shortcuts;
    // A new tap for each start of the Caps Lock hook.
    CapsLockHook::TapFactory make_caps_lock_tap;
    CapsLockTimer caps_lock_timer = system_caps_lock_timer();
    // Runs work on the main thread later (showing the fix-up window).
    std::function<void(std::function<void()>)> run_on_main;
    // The windows, touched only inside run_on_main work.
    platform::WindowSystem* windows = nullptr;
    // Starts a detached task; false when it could not start. Default: the
    // runtime's threads.
    std::function<bool(std::string name, std::function<void()>)> spawn;
};

std::shared_ptr<HotkeyControl> make_hotkeys(AppState& state, HotkeyServices services);

}  // namespace quorvel::shell
