// The desktop's notification service: a short message shown outside the
// application's windows (org.freedesktop.Notifications on Linux).
#pragma once

#include <string>

namespace quorvel::platform {

class DesktopNotifications {
public:
    virtual ~DesktopNotifications() = default;

    // Shows a notification with `summary` and `body`. Callable from any
    // thread; returns at once and never waits for the main thread or the
    // service. Without a service nothing is shown; failures are logged by
    // the implementation, never reported to the caller.
    virtual void notify(const std::string& summary, const std::string& body) = 0;
};

}  // namespace quorvel::platform
