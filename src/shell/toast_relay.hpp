// The core's "toast" messages (about a dictation the user just made) where
// the user is: while the main window is not the active window (hidden to the
// tray, minimised, not yet shown, or open behind the application the user
// dictates into), a toast also goes to the desktop's notification service,
// its body shortened.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/notifications.hpp"

namespace quorvel::shell {

// The summary line of every notification.
inline constexpr std::string_view kNotificationSummary = "quorvel";
// The longest notification body, in characters, the ellipsis included.
inline constexpr std::size_t kNotificationBodyChars = 300;

// `text` as a notification body, the one place a notification's text is made
// UTF-8: bytes that are not UTF-8 become U+FFFD, runs of white space (line
// breaks included) become one space, the ends are trimmed, and a text longer
// than `max_chars` characters keeps its first max_chars - 1 characters, cut
// on a character boundary, followed by "…". `max_chars` is at least 1.
std::string notification_body(std::string_view text, std::size_t max_chars = kNotificationBodyChars);

// Thread-safe: toasts come from engine threads, the window's state from the
// main thread.
class ToastRelay {
public:
    explicit ToastRelay(std::shared_ptr<platform::DesktopNotifications> notifications);

    // Whether the main window is on screen now (mapped, not minimised), and
    // whether it is the active window (it has the keyboard focus; a key
    // combination held for a shortcut does not take it away). Until told,
    // neither.
    void set_main_visible(bool visible);
    void set_main_active(bool active);
    // Whether a toast shows to the user in the main window: it is on screen
    // and the active window.
    bool main_in_use() const;

    // A "toast" event's payload: a text that is not blank reaches the
    // notification service unless the main window is in use, or it is the
    // learning watcher's message that it cannot read an application's
    // field (the main window shows that one only). Never waits
    // for the service or the main thread.
    void on_toast(const nlohmann::ordered_json& payload);

    // A message that must reach the user whatever the main window does (one
    // kept since start-up, before any page listens): a text that is not
    // blank reaches the notification service, shortened as a toast's is.
    // `answered`, when given, hears whether a service showed it (false at
    // once without a notification service); not called for a blank text.
    void tell(std::string_view text, platform::DesktopNotifications::Answer answered = nullptr);

private:
    void send(std::string_view text, platform::DesktopNotifications::Answer answered = nullptr);

    std::shared_ptr<platform::DesktopNotifications> notifications_;
    std::atomic<bool> main_visible_{false};
    std::atomic<bool> main_active_{false};
};

}  // namespace quorvel::shell
