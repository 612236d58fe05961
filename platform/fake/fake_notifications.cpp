#include "platform/fake/fake_notifications.hpp"

namespace quorvel::platform {

void FakeNotifications::notify(const std::string& summary, const std::string& body) {
    std::lock_guard<std::mutex> g(mu_);
    shown_.push_back(Shown{summary, body});
}

std::vector<FakeNotifications::Shown> FakeNotifications::shown() {
    std::lock_guard<std::mutex> g(mu_);
    return shown_;
}

}  // namespace quorvel::platform
