// Desktop notifications through the session bus's
// org.freedesktop.Notifications service, called with GIO's D-Bus client.
#pragma once

#include <memory>
#include <string>

#include "platform/notifications.hpp"

namespace quorvel::platform::gtk {

class GioNotifications final : public DesktopNotifications {
public:
    // Main thread, with the default main loop about to run: connects to the
    // session bus in the background.
    GioNotifications();
    ~GioNotifications() override;
    GioNotifications(const GioNotifications&) = delete;
    GioNotifications& operator=(const GioNotifications&) = delete;

    // Any thread: the call is queued onto the main loop, which sends it
    // without waiting for the answer. The service's capabilities are asked
    // first (a body is escaped for a service that reads markup); without a
    // bus or a service the notification is dropped and the reason logged.
    using DesktopNotifications::notify;
    void notify(const std::string& summary, const std::string& body, Answer answered) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// `text` with the three characters that notification markup reads (&, <, >)
// written as entities.
std::string escape_notification_markup(const std::string& text);

}  // namespace quorvel::platform::gtk
