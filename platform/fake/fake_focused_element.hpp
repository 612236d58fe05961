// A stand-in for the desktop's focused-element reader, for tests. Every
// method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/focused_element.hpp"

namespace quorvel::platform {

class FakeFocusedElementReader final : public FocusedElementReader {
public:
    struct Call {
        std::int64_t pid = 0;
        bool with_text = false;

        bool operator==(const Call&) const = default;
    };

    // What a read of process `pid` answers from now on; an element's text
    // is left out of answers to reads without text. Unknown processes
    // answer nothing.
    void set(std::int64_t pid, Result<std::optional<FocusedElement>> answer);
    // The reads so far, in order.
    std::vector<Call> calls();

    Result<std::optional<FocusedElement>> read_focused(std::int64_t pid, bool with_text) override;

private:
    std::mutex mutex_;
    std::map<std::int64_t, Result<std::optional<FocusedElement>>> answers_;
    std::vector<Call> calls_;
};

}  // namespace quorvel::platform
