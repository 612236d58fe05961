// Voice-activity measures over 16 kHz mono samples, in frames of 30 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::vad {

// 30 ms at 16 kHz.
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::uint64_t kFrameMs = 30;

// Root mean square of the frame, computed in 32-bit float; 0 for an empty
// frame. Not a number when a sample is not a number.
float frame_loudness(std::span<const float> frame);

// Whether any frame, cut from the start (the last one possibly shorter),
// is at least `threshold` loud.
bool speech_seen(std::span<const float> samples, float threshold);

// Milliseconds of silence at the end: whole frames taken backwards from the
// last sample while each is quieter than `threshold` (a frame whose loudness
// is not a number ends the count), 30 ms per frame. A remainder of fewer
// than kFrameSamples samples at the very start is never looked at.
std::uint64_t trailing_silence_ms(std::span<const float> samples, float threshold);

}  // namespace quorvel::vad
