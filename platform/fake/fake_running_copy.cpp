#include "platform/fake/fake_running_copy.hpp"

#include <utility>

namespace quorvel::platform {

Result<bool> FakeRunningCopy::claim() {
    ++claims;
    if (!claim_failure.empty()) {
        return make_error(claim_failure);
    }
    return claim_answer;
}

Status FakeRunningCopy::ask_to_show() {
    ++asks;
    if (!ask_failure.empty()) {
        return make_error(ask_failure);
    }
    return ok_status();
}

void FakeRunningCopy::on_show_request(std::function<void()> handler) { show = std::move(handler); }

}  // namespace quorvel::platform
