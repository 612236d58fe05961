#include "audio/convert.hpp"
#include "audio/resample.hpp"
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Kernel = SincResampler::Kernel;

std::vector<float> tone(double freq, std::uint32_t rate, std::size_t frames, float amplitude = 0.5f) {
    std::vector<float> x(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        x[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(n) / rate));
    }
    return x;
}

// Level of the output relative to the input's, in dB, over the middle of the
// output (away from the start-up and the cut tail).
double gain_db(const std::vector<float>& out, float in_amplitude) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t m = 200; m + 200 < out.size(); ++m) {
        sum += static_cast<double>(out[m]) * out[m];
        ++count;
    }
    const double rms = std::sqrt(sum / static_cast<double>(count));
    return 20.0 * std::log10(rms / (in_amplitude / std::numbers::sqrt2));
}

TEST(Downmix, AveragesEachFrameAndAShortLastOne) {
    struct Case {
        std::vector<float> in;
        std::uint16_t channels;
        std::vector<float> want;
    };
    const Case cases[] = {
        {{1, 3, 5, 7, 9}, 2, {2, 6, 9}},
        {{1, 2, 3, 4, 5, 6, 7, 9}, 3, {2, 5, 8}},
        {{0.25f, -0.25f, 1.0f}, 1, {0.25f, -0.25f, 1.0f}},
        {{0.25f, -0.25f, 1.0f}, 0, {0.25f, -0.25f, 1.0f}},
        {{}, 2, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(downmix_to_mono(c.in, c.channels), c.want) << c.channels << " channels, " << c.in.size() << " samples";
    }
}

TEST(ToWhisperFormat, SixteenKilohertzMonoPassesUnchangedAndIsLogged) {
    const std::vector<float> in = tone(440, 16000, 5000);
    testing::internal::CaptureStdout();
    auto out = to_whisper_format(CapturedAudio{in, 16000, 1, false});
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_EQ(out.value(), in);
    EXPECT_NE(log.find("[quorvel] Resampled to 5000 samples at 16000Hz\n"), std::string::npos) << log;

    // Stereo at 16 kHz is only down-mixed.
    auto stereo = to_whisper_format(CapturedAudio{{0.5f, 0.25f, -1.0f, 0.0f}, 16000, 2, false});
    ASSERT_TRUE(stereo.ok());
    EXPECT_EQ(stereo.value(), (std::vector<float>{0.375f, -0.5f}));
}

TEST(ToWhisperFormat, OutputCountsFollowTheChunking) {
    // At 48 kHz the chunks of 1024 frames yield 319 samples (the first), then
    // 341, 342, 341, ...; a partial last chunk keeps round(rest / 3) of its
    // samples, or all it yields when that is fewer.
    struct Case {
        std::size_t frames;
        std::size_t want;
    };
    const Case cases[] = {
        {0, 0},
        {1, 0},          // round(1/3) = 0
        {2, 1},          // round(2/3) = 1
        {1000, 319},     // only the partial chunk, which yields 319 (< 333)
        {1024, 319},     // one full chunk, no partial one
        {2048, 660},     // two full chunks
        {3000, 977},     // 319 + 341 + round(952/3) = 317
        {3072, 1002},    // 319 + 341 + 342
        {4096 + 2, 1344},  // 319 + 341 + 342 + 341 + round(2/3)
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        auto out = to_whisper_format(CapturedAudio{std::vector<float>(c.frames, 0.1f), 48000, 1, false});
        ASSERT_TRUE(out.ok()) << out.message();
        EXPECT_EQ(out->size(), c.want) << c.frames << " frames at 48 kHz";
    }
    // Stereo counts frames, not samples.
    auto stereo = to_whisper_format(CapturedAudio{std::vector<float>(2 * 2048, 0.1f), 48000, 2, false});
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stereo.ok());
    EXPECT_EQ(stereo->size(), 660u);
    EXPECT_NE(log.find("[quorvel] Resampled to 660 samples at 16000Hz\n"), std::string::npos) << log;

    // Other rates: the total stays within the start-up shortfall of the
    // ideal length (kSincLen / 2 input frames, plus a frame or two).
    for (std::uint32_t rate : {8000u, 11025u, 22050u, 32000u, 44100u, 96000u}) {
        const double ratio = 16000.0 / rate;
        for (std::size_t frames : {std::size_t{5000}, std::size_t{rate} * 3 + 17}) {
            auto out = resample_mono(std::vector<float>(frames, 0.1f), rate, 16000);
            ASSERT_TRUE(out.ok()) << out.message();
            const double ideal = static_cast<double>(frames) * ratio;
            EXPECT_LE(static_cast<double>(out->size()), std::round(ideal)) << rate << " Hz, " << frames;
            EXPECT_GE(static_cast<double>(out->size()), ideal - (66.0 * ratio + 2.0)) << rate << " Hz, " << frames;
        }
    }
}

TEST(Resampler, PassesTheBandAndRejectsWhatLiesAboveTheNewNyquist) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        for (double freq : {200.0, 1000.0, 3000.0, 5000.0}) {
            auto out = resample_mono(tone(freq, rate, rate), rate, 16000);
            ASSERT_TRUE(out.ok()) << out.message();
            EXPECT_NEAR(gain_db(out.value(), 0.5f), 0.0, 0.05) << freq << " Hz from " << rate << " Hz";
        }
        // Above 8 kHz a tone would fold back into the band; it must not.
        for (double freq : {10000.0, 12000.0, 20000.0}) {
            auto out = resample_mono(tone(freq, rate, rate), rate, 16000);
            ASSERT_TRUE(out.ok()) << out.message();
            EXPECT_LT(gain_db(out.value(), 0.5f), -90.0) << freq << " Hz from " << rate << " Hz";
        }
    }
}

TEST(Resampler, FollowsTheSignalAcrossChunkBoundaries) {
    // Output m stands for the input at (m + 1) / ratio − 1. Comparing a slow
    // tone against that position everywhere catches a seam between chunks,
    // a drifting position or a wrong phase table.
    struct Case {
        std::uint32_t rate;
        double freq;
    };
    for (const Case c : {Case{48000, 440.0}, Case{44100, 1234.5}, Case{8000, 500.0}, Case{22050, 2000.0}}) {
        const std::size_t frames = c.rate * 2 + 333;
        const std::vector<float> in = tone(c.freq, c.rate, frames, 0.8f);
        auto out = resample_mono(in, c.rate, 16000);
        ASSERT_TRUE(out.ok()) << out.message();
        const double step = static_cast<double>(c.rate) / 16000.0;
        double worst = 0;
        std::size_t worst_at = 0;
        for (std::size_t m = 64; m + 64 < out->size(); ++m) {
            const double pos = step * static_cast<double>(m + 1) - 1.0;
            const double want = 0.8 * std::sin(2.0 * std::numbers::pi * c.freq * pos / c.rate);
            const double err = std::abs(out.value()[m] - want);
            if (err > worst) {
                worst = err;
                worst_at = m;
            }
        }
        EXPECT_LT(worst, 1e-3) << c.rate << " Hz, worst at output " << worst_at;
    }
}

TEST(Resampler, VectorKernelsAgreeWithThePortableOne) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(30000);
    for (float& v : in) {
        v = dist(rng);
    }
    for (std::uint32_t rate : {48000u, 44100u}) {
        auto reference = resample_mono(in, rate, 16000, Kernel::portable);
        ASSERT_TRUE(reference.ok());
        for (Kernel k : {Kernel::sse2, Kernel::avx2, Kernel::automatic}) {
            if (!SincResampler::kernel_available(k)) {
                continue;
            }
            auto out = resample_mono(in, rate, 16000, k);
            ASSERT_TRUE(out.ok()) << out.message();
            ASSERT_EQ(out->size(), reference->size());
            for (std::size_t m = 0; m < out->size(); ++m) {
                ASSERT_NEAR(out.value()[m], reference.value()[m], 1e-5) << "kernel " << static_cast<int>(k) << " at " << m;
            }
        }
    }
}

TEST(Resampler, RefusesUnusableRatesAndChunks) {
    auto zero = to_whisper_format(CapturedAudio{std::vector<float>(100, 0.1f), 0, 1, false});
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.message().rfind("Resampler setup failed: ", 0), 0u) << zero.message();

    auto resampler = SincResampler::create(1.0 / 3.0);
    ASSERT_TRUE(resampler.ok());
    std::vector<float> out;
    auto short_chunk = resampler->process_chunk(std::vector<float>(1000, 0.0f), out);
    ASSERT_FALSE(short_chunk.ok());
    EXPECT_EQ(short_chunk.message(), "a chunk must hold 1024 frames, not 1000");
    EXPECT_TRUE(out.empty());
}

TEST(Resampler, ANanSampleStaysLocalAndEncodesAsSilence) {
    std::vector<float> in = tone(440, 48000, 48000);
    in[24000] = std::numeric_limits<float>::quiet_NaN();
    testing::internal::CaptureStdout();
    auto out = to_whisper_format(CapturedAudio{in, 48000, 1, false});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.ok());
    std::size_t first_bad = out->size();
    std::size_t bad = 0;
    for (std::size_t m = 0; m < out->size(); ++m) {
        if (!std::isfinite(out.value()[m])) {
            first_bad = std::min(first_bad, m);
            ++bad;
        }
    }
    // The taps of one output read fewer than 150 input frames (the kernel's
    // 128 and some padding): at most 50 outputs at 1/3, around 24000 / 3.
    EXPECT_GT(bad, 0u);
    EXPECT_LE(bad, 50u);
    EXPECT_NEAR(static_cast<double>(first_bad), 24000.0 / 3.0 - 25.0, 5.0);

    auto wav = encode_wav_16k_mono(out.value());
    ASSERT_TRUE(wav.ok());
    const auto& b = wav.value();
    const std::size_t at = kWavHeaderBytes + 2 * first_bad;
    EXPECT_EQ(b[at], 0);
    EXPECT_EQ(b[at + 1], 0);
}

}  // namespace
}  // namespace quorvel
