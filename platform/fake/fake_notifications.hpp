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

    void notify(const std::string& summary, const std::string& body) override;

    // Every notification shown so far, oldest first.
    std::vector<Shown> shown();

private:
    std::mutex mu_;
    std::vector<Shown> shown_;
};

}  // namespace quorvel::platform
