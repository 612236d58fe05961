// The desktop's notification service: a short message shown outside the
// application's windows (org.freedesktop.Notifications on Linux).
#pragma once

#include <functional>
#include <string>

namespace quorvel::platform {

class DesktopNotifications {
public:
    virtual ~DesktopNotifications() = default;

    // Whether a notification service took the message (true) or none did
    // (false: no session bus, no service, or a refusal).
    using Answer = std::function<void(bool shown)>;

    // Shows a notification with `summary` and `body`, both UTF-8: the
    // caller makes them so, they are sent as they are. Callable from any
    // thread; returns at once and never waits for the main thread or the
    // service. Without a service nothing is shown; failures are logged by
    // the implementation. `answered`, when given, is called once with the
    // outcome, later and on the main thread (a fake may call it at once).
    virtual void notify(const std::string& summary, const std::string& body, Answer answered) = 0;
    void notify(const std::string& summary, const std::string& body) { notify(summary, body, nullptr); }
};

}  // namespace quorvel::platform
