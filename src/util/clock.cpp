/*
 * Reads the system clock and counts whole seconds or milliseconds since the Unix epoch, with
 * negative counts raised to 0.
 */
#include "util/clock.hpp"

#include <chrono>

namespace quorvel {

std::int64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // duration_cast cuts toward zero, so 1.9 s gives 1.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace quorvel
