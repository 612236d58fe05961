/*
 * Measures loudness per frame as a root mean square and compares it with a threshold from either
 * end of a recording. The forward scan stops at the first loud frame, the backward scan at the
 * first that is not quiet.
 */
#include "audio/vad.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::vad {

float frame_loudness(std::span<const float> frame) {
    if (frame.empty()) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (float s : frame) {
        sum += s * s;
    }
    return std::sqrt(sum / static_cast<float>(frame.size()));
}

bool speech_seen(std::span<const float> samples, float threshold) {
    for (std::size_t at = 0; at < samples.size(); at += kFrameSamples) {
        const std::size_t len = std::min(kFrameSamples, samples.size() - at);
        if (frame_loudness(samples.subspan(at, len)) >= threshold) {
            return true;
        }
    }
    return false;
}

std::uint64_t trailing_silence_ms(std::span<const float> samples, float threshold) {
    std::uint64_t frames = 0;
    std::size_t end = samples.size();
    // With 1000 samples this looks at 520..999, then 40..519; the 40 left over are too few for a
    // frame.
    while (end >= kFrameSamples) {
        const float loudness = frame_loudness(samples.subspan(end - kFrameSamples, kFrameSamples));
        if (!(loudness < threshold)) {  // loud, or not a number
            break;
        }
        ++frames;
        end -= kFrameSamples;
    }
    return frames * kFrameMs;
}

}  // namespace quorvel::vad
