/*
 * Keeps each notification in a list, or drops it while the unavailable switch is set, and tells
 * the caller's callback which happened.
 */
#include "platform/fake/fake_notifications.hpp"

namespace quorvel::platform {

void FakeNotifications::notify(const std::string& summary, const std::string& body, Answer answered) {
    bool shown = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!unavailable_) {
            shown_.push_back(Shown{summary, body});
            shown = true;
        }
    }
    // Called after the lock is released, so the callback may use this object again without
    // deadlocking on mu_.
    if (answered) {
        answered(shown);
    }
}

void FakeNotifications::set_unavailable(bool unavailable) {
    std::lock_guard<std::mutex> g(mu_);
    unavailable_ = unavailable;
}

std::vector<FakeNotifications::Shown> FakeNotifications::shown() {
    std::lock_guard<std::mutex> g(mu_);
    return shown_;
}

}  // namespace quorvel::platform
