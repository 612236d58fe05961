// Usage events and the signed-in user's profile, reported to the analytics
// service. Sending is fire-and-forget: each call starts one short-lived
// thread that posts one JSON request and drops whatever comes back; the
// caller never waits for the network and never learns the outcome, and
// nothing is logged.
//
// Where requests go comes from the build settings (src/build_settings.hpp).
// A build without an event endpoint sends no events and starts no thread
// for them; the same holds for the profile endpoint and profile updates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::analytics {

// The limit of one request, from connecting to the end of the answer.
inline constexpr std::chrono::milliseconds kRequestTimeout{5'000};

struct Config {
    std::string event_url;    // events are posted here; empty: no events
    std::string profile_url;  // profile updates are posted here; empty: none
    std::string token;        // the project token, written into every request
    std::chrono::milliseconds timeout = kRequestTimeout;  // per request
};

// The configuration the build settings give.
Config config_from_build();

// Replaces the process-wide configuration (it starts as config_from_build()).
// Calls made afterwards use the new one; senders already running keep theirs.
void configure(Config config);

using Sender = std::function<void(const std::string& event, const std::string& distinct_id,
                                  const nlohmann::ordered_json& properties)>;
using ProfileSender = std::function<void(const std::string& distinct_id, const nlohmann::ordered_json& properties)>;

// Replaces the delivery of events (tests record them instead): the sender
// runs on the thread `track` starts, whatever the configuration, and no
// request is made. An empty sender brings back the HTTP delivery.
void set_sender(Sender sender);
// The same for profile updates and `people_set`.
void set_profile_sender(ProfileSender sender);

// Hands the event to a detached sender thread and returns at once. The
// request's properties are the fixed ones ("token", "distinct_id", "time",
// "$insert_id", "platform", "os", "app_version") with the caller's
// `properties` (an object) over them: a caller key replaces a fixed one.
// Throws when no thread can be started (the calling task then stops).
void track(std::string_view event, std::string_view distinct_id, nlohmann::ordered_json properties);

// Hands a profile update (the properties to set on the user `distinct_id`)
// to a detached sender thread and returns at once. Throws as `track` does.
void people_set(std::string_view distinct_id, nlohmann::ordered_json properties);

// A fresh identifier for one event: 16 bytes from the system's secure random
// source as 32 lower-case hexadecimal digits. Throws when the random source
// fails.
std::string insert_id();

// Each byte, first byte first, as two lower-case hexadecimal digits.
std::string lower_hex_bytes(std::span<const unsigned char> bytes);

// Sender threads started since the process began (for every kind of
// delivery), and a wait of at most `limit` until none is running any more;
// true when none is.
std::uint64_t senders_started();
bool wait_for_senders(std::chrono::milliseconds limit);

}  // namespace quorvel::analytics
