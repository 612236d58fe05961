// The one running copy of the program in the user's desktop session: a later
// start hands over to it instead of running beside it. One copy at a time
// uses a data folder: a start on another display whose data folder is in
// use ends, and says why.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

    // Main thread, after claim(): takes `lock_file` (created 0600 when
    // missing, its folder as make_private_folder makes it) for this process
    // until it ends, however it ends, and records there the display this
    // copy runs on. nullopt: taken. When another process holds it: the
    // display that process recorded (empty when unknown). Fails with the
    // platform's text when the file cannot be opened or locked.
    virtual Result<std::optional<std::string>> claim_data_folder(const std::filesystem::path& lock_file) = 0;

    // After claim() answered true, for a process that will not run after
    // all: it is no longer the running copy, and later starts on this
    // display run or hand over as if it had never started. Returns once
    // they can.
    virtual void step_aside() = 0;

    // Shows `headline` and `detail` to the user on this copy's display and
    // returns once they closed the message (at once when the display cannot
    // be opened). After claim_data_folder() found the folder in use, the
    // message also goes when the copy holding it ends, where that can be
    // told.
    virtual void tell_user(const std::string& headline, const std::string& detail) = 0;
};

}  // namespace quorvel::platform
