// A running copy kept in memory, for tests: what claim() and
// claim_data_folder() answer is set beforehand, and every request is
// counted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/running_copy.hpp"

namespace quorvel::platform {

class FakeRunningCopy final : public RunningCopy {
public:
    // What claim() answers: true, false, or a failure with `claim_failure`.
    bool claim_answer = true;
    std::string claim_failure;
    // A failure of ask_to_show(), when not empty.
    std::string ask_failure;
    // What claim_data_folder() answers: taken (nullopt) or the holder's
    // display, or a failure with `data_folder_failure`.
    std::optional<std::string> data_folder_holder;
    std::string data_folder_failure;

    int claims = 0;
    int asks = 0;
    // The data-folder steps in the order they came: "claim_data_folder",
    // "step_aside", "tell_user".
    std::vector<std::string> steps;
    std::function<void()> show;
    std::vector<std::filesystem::path> lock_files;
    // The headline and detail of each tell_user().
    std::vector<std::pair<std::string, std::string>> told;

    Result<bool> claim() override;
    Status ask_to_show() override;
    void on_show_request(std::function<void()> handler) override;
    Result<std::optional<std::string>> claim_data_folder(const std::filesystem::path& lock_file) override;
    void step_aside() override;
    void tell_user(const std::string& headline, const std::string& detail) override;
};

}  // namespace quorvel::platform
