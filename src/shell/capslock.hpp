// Caps Lock as push-to-talk: holding the key for half a second starts a
// recording, letting it go stops it. The hook taps the key on a thread of its
// own and reports the phases as four events without payload:
// "capslock://arming" (key down), "capslock://press" (still held at the
// threshold), "capslock://release" (up after a press), "capslock://disarm"
// (up before it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "app_handle.hpp"
#include "platform/capslock_tap.hpp"

namespace quorvel::shell {

inline constexpr std::chrono::milliseconds kCapsLockThreshold{500};

// How the threshold timer runs: `start` runs its work on a new thread and
// returns at once (false: no thread could be started); `sleep` waits.
struct CapsLockTimer {
    std::function<bool(std::function<void()>)> start;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The default: a detached thread and std::this_thread::sleep_for.
CapsLockTimer system_caps_lock_timer();

// The key's phases for one hook. Thread-safe: the tap thread calls
// key_down and key_up, timer threads wake later.
class CapsLockMachine : public std::enable_shared_from_this<CapsLockMachine> {
public:
    CapsLockMachine(AppHandlePtr app, CapsLockTimer timer);

    void key_down();
    // True when the hold had reached the threshold ("capslock://release").
    bool key_up();
    // Once set, key events change nothing and emit nothing.
    void stop();

private:
    void threshold_reached();

    AppHandlePtr app_;
    CapsLockTimer timer_;
    std::mutex mu_;
    bool stopped_ = false;
    bool down_ = false;
    bool active_ = false;
};

// At most one running hook: start installs one unless one is there (a hook
// whose tap failed stays there until stop), stop releases it and returns
// once the tap has let go of the key, so that a start right after it works.
class CapsLockHook {
public:
    using TapFactory = std::function<std::shared_ptr<platform::CapsLockTap>()>;

    CapsLockHook(TapFactory make_tap, CapsLockTimer timer);
    ~CapsLockHook();
    CapsLockHook(const CapsLockHook&) = delete;
    CapsLockHook& operator=(const CapsLockHook&) = delete;

    void start(const AppHandlePtr& app);
    void stop();

private:
    struct Running {
        std::shared_ptr<CapsLockMachine> machine;
        std::shared_ptr<platform::CapsLockTap> tap;
    };

    TapFactory make_tap_;
    CapsLockTimer timer_;
    std::mutex mu_;
    std::shared_ptr<Running> running_;
};

}  // namespace quorvel::shell
