/*
 * Answers focused-element reads from a table of prepared results by process id, and logs each read
 * under the same mutex.
 */
#include "platform/fake/fake_focused_element.hpp"

#include <utility>

namespace quorvel::platform {

void FakeFocusedElementReader::set(std::int64_t pid, Result<std::optional<FocusedElement>> answer) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(pid, std::move(answer));
}

std::vector<FakeFocusedElementReader::Call> FakeFocusedElementReader::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

Result<std::optional<FocusedElement>> FakeFocusedElementReader::read_focused(std::int64_t pid, bool with_text) {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so reads of unknown processes show up in calls() too.
    calls_.push_back({pid, with_text});
    const auto it = answers_.find(pid);
    if (it == answers_.end()) {
        return std::optional<FocusedElement>{};
    }
    // A copy, so that dropping the text leaves the stored answer whole for a later read with text.
    Result<std::optional<FocusedElement>> answer = it->second;
    if (answer.ok() && answer.value() && !with_text) {
        answer.value()->text.reset();
    }
    return answer;
}

}  // namespace quorvel::platform
