// Notifications kept in memory, for tests. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/notifications.hpp"

namespace quorvel::platform {

class FakeNotifications final : public DesktopNotifications {
public:
    struct Shown {
        std::string summary;
        std::string body;

        bool operator==(const Shown&) const = default;
    };

    using DesktopNotifications::notify;
    void notify(const std::string& summary, const std::string& body, Answer answered) override;

    // While set (a session without a notification service), nothing is
    // shown and every caller hears false.
    void set_unavailable(bool unavailable);

    // Every notification shown so far, oldest first.
    std::vector<Shown> shown();

private:
    std::mutex mu_;
    std::vector<Shown> shown_;
    bool unavailable_ = false;
};

}  // namespace quorvel::platform
