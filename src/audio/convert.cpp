/*
 * Turns a capture into mono samples at kWhisperSampleRate. Channels are averaged before the rate
 * conversion, because resample_mono takes a single channel. A resampler error is returned before
 * anything is logged.
 */
#include "audio/convert.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "audio/resample.hpp"

namespace quorvel {

std::vector<float> downmix_to_mono(std::vector<float> samples, std::uint16_t channels) {
    if (channels <= 1) {
        return samples;
    }
    const std::size_t n = samples.size();
    std::size_t frames = 0;
    for (std::size_t at = 0; at < n; at += channels) {
        // A capture may end in the middle of a frame: 5 stereo samples give lengths 2, 2 and 1, so
        // three outputs, and n - at keeps the last read inside the buffer.
        const std::size_t len = std::min<std::size_t>(channels, n - at);
        float sum = 0.0f;
        for (std::size_t c = 0; c < len; ++c) {
            sum += samples[at + c];
        }
        samples[frames++] = sum / static_cast<float>(len);  // frames <= at: written behind the reads
    }
    samples.resize(frames);
    return samples;
}

Result<std::vector<float>> to_whisper_format(CapturedAudio audio) {
    std::vector<float> mono = downmix_to_mono(std::move(audio.samples), audio.channels);
    if (audio.sample_rate != kWhisperSampleRate) {
        auto converted = resample_mono(mono, audio.sample_rate, kWhisperSampleRate);
        if (!converted.ok()) {
            return converted.error();
        }
        mono = std::move(converted.value());
    }
    std::printf("[quorvel] Resampled to %zu samples at %uHz\n", mono.size(), static_cast<unsigned>(kWhisperSampleRate));
    std::fflush(stdout);
    return mono;
}

}  // namespace quorvel
