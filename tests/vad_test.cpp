#include "audio/vad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::vad {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds samples from runs of (count, value).
std::vector<float> runs(std::initializer_list<std::pair<std::size_t, float>> parts) {
    std::vector<float> out;
    for (const auto& [count, value] : parts) {
        out.insert(out.end(), count, value);
    }
    return out;
}

TEST(Vad, FrameLoudnessIsTheRootMeanSquare) {
    struct Case {
        std::string name;
        std::vector<float> frame;
        float expected;
    };
    const std::vector<Case> cases = {
        {"empty frame", {}, 0.0f},
        {"silence", runs({{480, 0.0f}}), 0.0f},
        {"constant level", runs({{480, 0.25f}}), 0.25f},
        {"signs do not cancel", {0.5f, -0.5f, 0.5f, -0.5f}, 0.5f},
        {"3-4 over two samples", {3.0f, 4.0f}, std::sqrt(12.5f)},
        {"one loud sample among quiet ones", runs({{1, 1.0f}, {99, 0.0f}}), 0.1f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(frame_loudness(c.frame), c.expected) << c.name;
    }
    EXPECT_TRUE(std::isnan(frame_loudness(std::vector<float>{0.1f, kNaN, 0.1f})));
}

TEST(Vad, SpeechIsSeenWhenAnyFrameReachesTheThreshold) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        float threshold;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0.005f, false},
        {"long silence", runs({{16000 * 5, 0.0f}}), 0.005f, false},
        {"steady hum just below", runs({{16000, 0.004f}}), 0.005f, false},
        {"one frame of speech in the middle", runs({{4800, 0.0f}, {480, 0.1f}, {4800, 0.0f}}), 0.005f, true},
        {"exactly at the threshold counts", runs({{480, 0.25f}}), 0.25f, true},
        // The short last frame is measured over its own length: ten samples
        // at 0.01 would be far below the threshold spread over 480.
        {"short last frame over its own length", runs({{480, 0.0f}, {10, 0.01f}}), 0.005f, true},
        // 240 loud samples split over two frames still make each frame loud.
        {"speech across a frame border", runs({{360, 0.0f}, {240, 0.1f}, {360, 0.0f}}), 0.005f, true},
        {"a frame that is not a number is not speech", runs({{480, kNaN}, {480, 0.0f}}), 0.005f, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(speech_seen(c.samples, c.threshold), c.expected) << c.name;
    }
}

TEST(Vad, TrailingSilenceCountsWholeFramesFromTheEnd) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        std::uint64_t expected_ms;
        float threshold = 0.005f;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0},
        {"speech up to the end", runs({{11200, 0.1f}}), 0},
        {"700 ms speech then 300 ms zeros", runs({{11200, 0.1f}, {4800, 0.0f}}), 300},
        // 290 ms: nine whole frames are silent, the tenth from the end holds
        // the last 160 samples of speech.
        {"290 ms counts as 270 ms", runs({{11200, 0.1f}, {4640, 0.0f}}), 270},
        {"fewer samples than one frame", runs({{479, 0.0f}}), 0},
        // 1 s = 33 frames and 160 samples; the 160 at the start are never
        // looked at, loud or not.
        {"one second of silence", runs({{16000, 0.0f}}), 990},
        {"loud remainder at the start is not looked at", runs({{160, 0.5f}, {15840, 0.0f}}), 990},
        {"quiet noise below the threshold is silence", runs({{11200, 0.1f}, {960, 0.004f}}), 60},
        {"a frame at the threshold ends the count", runs({{480, 0.25f}, {960, 0.0f}}), 60, 0.25f},
        {"a frame that is not a number ends the count",
         runs({{1440, 0.0f}, {1, kNaN}, {479, 0.0f}, {960, 0.0f}}), 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trailing_silence_ms(c.samples, c.threshold), c.expected_ms) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::vad
