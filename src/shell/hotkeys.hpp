// What the shell asks of the global hotkeys and the Caps Lock hook: register
// the three accelerators, start and stop the hook, and the tasks that its
// events and the voice-activity auto-stop start.
#pragma once

#include <memory>

#include "app_handle.hpp"
#include "util/result.hpp"

namespace quorvel {
struct AppState;
}

namespace quorvel::shell {

class HotkeyControl {
public:
    virtual ~HotkeyControl() = default;

    // Registers the toggle, push-to-talk and fix-up accelerators of the held
    // settings; main thread. Answers the toggle or push-to-talk error.
    virtual Status register_hotkeys(const AppHandlePtr& app, AppState& state) = 0;
    virtual void start_capslock_hook(const AppHandlePtr& app) = 0;
    virtual void stop_capslock_hook() = 0;

    // Start a detached task and return at once.
    virtual void start_auto_stop_task(const AppHandlePtr& app) = 0;
    virtual void start_capslock_press_task(const AppHandlePtr& app) = 0;
    virtual void start_capslock_release_task(const AppHandlePtr& app) = 0;
};

// Until global shortcuts exist: registers nothing and succeeds, starts no
// hook; the auto-stop task stops the recording its live-caption task asked
// to stop; the Caps Lock tasks do nothing (the hook never runs).
std::shared_ptr<HotkeyControl> make_unwired_hotkeys(AppState& state);

}  // namespace quorvel::shell
