// Delivery to the pages: what the core hands to the web views. Callable from
// any thread; never waits for the main thread (the engine emits while holding
// its own locks), so implementations queue the work onto the main loop.
#pragma once

#include <string>
#include <vector>

namespace quorvel::platform {

class PageSink {
public:
    virtual ~PageSink() = default;

    // Calls the page's event entry with the event name and its payload (JSON
    // text) as arguments; the payload is never spliced into script text.
    virtual void deliver_event(const std::string& label, const std::string& event,
                               const std::string& payload_json) = 0;
    // Evaluates `script` in the web view labelled `label`; fire-and-forget.
    virtual void eval_script(const std::string& label, const std::string& script) = 0;
    // The labels of the web views that exist now.
    virtual std::vector<std::string> labels() = 0;
};

}  // namespace quorvel::platform
