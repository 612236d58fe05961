// Wall-clock time as the store and the logs use it.
#pragma once

#include <cstdint>

namespace quorvel {

// The current time in whole Unix seconds; 0 when the clock is before 1970.
std::int64_t now();

// The current time in Unix milliseconds; 0 when the clock is before 1970.
std::int64_t now_millis();

}  // namespace quorvel
