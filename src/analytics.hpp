// Usage events. Sending is fire-and-forget: the caller never waits for the
// request and never learns its outcome.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::analytics {

using Sender = std::function<void(const std::string& event, const std::string& distinct_id,
                                  const nlohmann::ordered_json& properties)>;

// Installs what delivers events (the shell's HTTP sender; tests record).
// Until one is installed, events are dropped.
void set_sender(Sender sender);

// Hands the event to a detached sender thread and returns at once. Throws
// when no thread can be started (the calling task then stops).
void track(std::string_view event, std::string_view distinct_id, nlohmann::ordered_json properties);

}  // namespace quorvel::analytics
