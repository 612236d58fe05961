// A running copy kept in memory, for tests: what claim() answers is set
// beforehand, and every request is counted.
#pragma once

#include <functional>
#include <string>

#include "platform/running_copy.hpp"

namespace quorvel::platform {

class FakeRunningCopy final : public RunningCopy {
public:
    // What claim() answers: true, false, or a failure with `claim_failure`.
    bool claim_answer = true;
    std::string claim_failure;
    // A failure of ask_to_show(), when not empty.
    std::string ask_failure;

    int claims = 0;
    int asks = 0;
    std::function<void()> show;

    Result<bool> claim() override;
    Status ask_to_show() override;
    void on_show_request(std::function<void()> handler) override;
};

}  // namespace quorvel::platform
