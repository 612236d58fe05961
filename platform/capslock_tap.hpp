// A low-level tap on the Caps Lock key: while it runs, Caps Lock presses and
// releases reach the tap instead of the applications; every other key still
// reaches them.
#pragma once

#include <functional>

#include "util/result.hpp"

namespace quorvel::platform {

struct CapsLockTapCallbacks {
    // The key went down (once per hold: auto-repeat is not reported).
    std::function<void()> key_down;
    // The key went up. Answers true when the hold was taken for something
    // else than locking: the lock state then returns to what it was before
    // the key went down. A short tap keeps its usual effect.
    std::function<bool()> key_up;
};

class CapsLockTap {
public:
    virtual ~CapsLockTap() = default;

    // Runs on the calling thread until stop() is called (then answers
    // success, after giving the key back to the applications) or the tap
    // fails (answers its error).
    virtual Status run(const CapsLockTapCallbacks& callbacks) = 0;

    // Ends a run from any thread; before the run starts, makes it end at once.
    // A run under way has let go of the key when stop returns (so that a new
    // tap can take it at once), unless it takes longer than a few seconds.
    virtual void stop() = 0;
};

}  // namespace quorvel::platform
