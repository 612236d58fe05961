/*
 * Checks the encoder's output byte by byte: the empty case pins down the 44-byte header, then the
 * mixed case covers the sizes and sample conversion, both reading little-endian fields through the
 * two helpers.
 */
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace quorvel {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to unsigned first, since a promoted int shifted by 24 could reach
    // the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::int16_t i16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

TEST(Wav, EmptyRecordingIsABareHeader) {
    auto wav = encode_wav_16k_mono({});
    ASSERT_TRUE(wav);
    const std::vector<std::uint8_t>& b = wav.value();
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
    EXPECT_EQ(u32_at(b, 4), 36u);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(b[20] | (b[21] << 8), 1);      // PCM
    EXPECT_EQ(b[22] | (b[23] << 8), 1);      // mono
    EXPECT_EQ(u32_at(b, 24), 16000u);
    // Byte rate: 16000 samples of 2 bytes each.
    EXPECT_EQ(u32_at(b, 28), 32000u);
    EXPECT_EQ(b[32] | (b[33] << 8), 2);
    EXPECT_EQ(b[34] | (b[35] << 8), 16);
    EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32_at(b, 40), 0u);
}

TEST(Wav, SamplesAreClampedScaledAndTruncated) {
    const float in[] = {1.0f, -1.0f, 2.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), -0.5f, -3.0f, 1e-6f};
    // 0.5 * 32767 = 16383.5 must become 16383, so rounding to nearest would fail; NaN maps to 0.
    const std::int16_t want[] = {32767, -32767, 32767, 16383, 0, -16383, -32767, 0};
    auto wav = encode_wav_16k_mono(in);
    ASSERT_TRUE(wav);
    const auto& b = wav.value();
    ASSERT_EQ(b.size(), 44u + 2 * std::size(in));
    EXPECT_EQ(u32_at(b, 4), 36u + 2 * std::size(in));
    EXPECT_EQ(u32_at(b, 40), 2 * std::size(in));
    for (std::size_t i = 0; i < std::size(in); ++i) {
        EXPECT_EQ(i16_at(b, 44 + 2 * i), want[i]) << "sample " << i;
    }
}

}  // namespace
}  // namespace quorvel
