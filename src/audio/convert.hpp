// Turning a capture into what the transcription takes: 16 kHz mono samples.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/capture.hpp"
#include "util/result.hpp"

namespace quorvel {

inline constexpr std::uint32_t kWhisperSampleRate = 16000;

// Averages each frame of `channels` interleaved samples into one (summed in
// channel order); a short last frame is averaged over its own length. With
// 0 or 1 channels the samples come back unchanged.
std::vector<float> downmix_to_mono(std::vector<float> samples, std::uint16_t channels);

// Down-mixes, then converts to 16 kHz with the sinc resampler (nothing more
// at 16 kHz already). Logs the resulting length.
Result<std::vector<float>> to_whisper_format(CapturedAudio audio);

}  // namespace quorvel
