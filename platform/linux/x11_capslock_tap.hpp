// The Caps Lock tap on X11: a synchronous passive grab of the key on the root
// window, on a connection that run() opens on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/capslock_tap.hpp"

namespace quorvel::platform {

// A key typed while Caps Lock is held is handed on to the focused
// application, which then also gets that hold's Caps Lock release. A hold
// that stop() cuts short reports its key_up before run returns. The key is
// taken alone or with Shift or Ctrl, whatever the locks (Caps Lock, and the
// modifiers of Num Lock and Scroll Lock in the modifier map, followed when
// that map changes). stop() waits, at most kLetGoLimit, until the run has
// let go of the key.
class X11CapsLockTap final : public CapsLockTap {
public:
    static constexpr std::chrono::seconds kLetGoLimit{5};

    // `display_name` empty: $DISPLAY. Nothing connects before run().
    static Result<std::unique_ptr<X11CapsLockTap>> create(std::string display_name);

    ~X11CapsLockTap() override;
    X11CapsLockTap(const X11CapsLockTap&) = delete;
    X11CapsLockTap& operator=(const X11CapsLockTap&) = delete;

    Status run(const CapsLockTapCallbacks& callbacks) override;
    void stop() override;

    // True while a run holds the key: from the moment it is grabbed until the
    // run gives it back.
    bool active() const { return active_.load(); }

private:
    X11CapsLockTap(std::string display_name, int wake_fd);

    std::string display_name_;
    int wake_fd_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> active_{false};
    // A run is under way (from its start to its return), on `run_thread_`.
    std::mutex run_mu_;
    std::condition_variable run_cv_;
    bool running_ = false;
    std::thread::id run_thread_;
};

}  // namespace quorvel::platform
