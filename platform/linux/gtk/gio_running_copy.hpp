// The running copy through GApplication's uniqueness: the first copy owns
// the application's name on the session bus, and a later start activates it
// there (org.freedesktop.Application.Activate) and ends. Without a session
// bus GApplication runs every start on its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/running_copy.hpp"

namespace quorvel::platform::gtk {

class GioRunningCopy final : public RunningCopy {
public:
    // `application_id`: a valid GApplication identifier. Creates nothing yet.
    explicit GioRunningCopy(std::string application_id);
    ~GioRunningCopy() override;
    GioRunningCopy(const GioRunningCopy&) = delete;
    GioRunningCopy& operator=(const GioRunningCopy&) = delete;

    Result<bool> claim() override;
    Status ask_to_show() override;
    void on_show_request(std::function<void()> show) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::platform::gtk
