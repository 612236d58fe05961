// The one running copy of the program in the user's desktop session: a later
// start hands over to it instead of running beside it.
#pragma once

#include <functional>

#include "util/result.hpp"

namespace quorvel::platform {

class RunningCopy {
public:
    virtual ~RunningCopy() = default;

    // Main thread, before anything else of the desktop is opened. Answers
    // true when this process is the running copy (later starts will ask it)
    // or when the session offers no way to tell (every start then runs on
    // its own), false when another copy runs. Fails with the platform's
    // text when the session could not be asked.
    virtual Result<bool> claim() = 0;

    // After claim() answered false: asks the running copy to show its main
    // window. Returns once the request is on its way.
    virtual Status ask_to_show() = 0;

    // The running copy: `show` runs on the main thread, from its main loop,
    // each time a later start asks. Set before the main loop runs.
    virtual void on_show_request(std::function<void()> show) = 0;
};

}  // namespace quorvel::platform
