// 16 kHz mono 16-bit PCM WAV, as clips are kept and as recordings are uploaded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace quorvel {

inline constexpr std::size_t kWavHeaderBytes = 44;

// A 44-byte RIFF header followed by the samples. Each sample is clamped to
// [-1, 1], scaled by 32767 and truncated toward zero; NaN becomes 0.
Result<std::vector<std::uint8_t>> encode_wav_16k_mono(std::span<const float> samples);

}  // namespace quorvel
