/*
 * Answers from public fields that a test fills in beforehand and logs the requests into others;
 * the three data-folder methods append to one list, so their relative order can be checked.
 */
#include "platform/fake/fake_running_copy.hpp"

#include <utility>

namespace quorvel::platform {

Result<bool> FakeRunningCopy::claim() {
    // Counted before the failure check, so a failed claim counts too; a non-empty claim_failure
    // wins over claim_answer.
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

Result<std::optional<std::string>> FakeRunningCopy::claim_data_folder(const std::filesystem::path& lock_file) {
    steps.emplace_back("claim_data_folder");
    lock_files.push_back(lock_file);
    if (!data_folder_failure.empty()) {
        return make_error(data_folder_failure);
    }
    return data_folder_holder;
}

void FakeRunningCopy::step_aside() { steps.emplace_back("step_aside"); }

void FakeRunningCopy::tell_user(const std::string& headline, const std::string& detail) {
    steps.emplace_back("tell_user");
    told.emplace_back(headline, detail);
}

}  // namespace quorvel::platform
