// Converting a long dictation (28 s at 48 kHz, mono) to 16 kHz: our sinc
// resampler against libsamplerate and soxr on the same input, for reference.
#include <benchmark/benchmark.h>

#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/resample.hpp"

namespace {

constexpr std::uint32_t kInputRate = 48000;
constexpr double kSeconds = 28.0;

// Speech-like material: a few drifting tones over some noise.
const std::vector<float>& input() {
    // Generated once, on the first call, and shared, so all the resamplers get identical samples.
    // The benchmarks fetch it before their loops to keep this work out of the timing. At 28 s it
    // holds 1,344,000 samples.
    static const std::vector<float> samples = [] {
        const auto n = static_cast<std::size_t>(kSeconds * kInputRate);
        std::vector<float> x(n);
        std::mt19937 rng(42);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kInputRate;
            // Moves between 140 and 220, 0.7 times a second. The two tones built on it add up to
            // at most 0.4, which leaves ample room below full scale for the noise.
            const double f = 180.0 + 40.0 * std::sin(2.0 * 3.141592653589793 * 0.7 * t);
            x[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * f * t) +
                                      0.1 * std::sin(2.0 * 3.141592653589793 * 3.1 * f * t)) +
                   noise(rng);
        }
        return x;
    }();
    return samples;
}

void report(benchmark::State& state) {
    // A rate counter is divided by the measured time, so this shows seconds of audio converted per
    // second: 10 iterations in 2 s give 280 / 2 = 140. It must be called after the loop, when the
    // iteration count is complete.
    state.counters["realtime_x"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_Resample_Ours(benchmark::State& state, quorvel::SincResampler::Kernel kernel) {
    // Checked before the loop, so a processor without this kernel gets a skipped entry and the
    // other kernels still run.
    if (!quorvel::SincResampler::kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto& x = input();
    for (auto _ : state) {
        auto out = quorvel::resample_mono(x, kInputRate, 16000, kernel);
        if (!out.ok()) {
            state.SkipWithError(out.message().c_str());
            return;
        }
        benchmark::DoNotOptimize(out.value().data());
    }
    report(state);
}
BENCHMARK_CAPTURE(BM_Resample_Ours, automatic, quorvel::SincResampler::Kernel::automatic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resample_Ours, sse2, quorvel::SincResampler::Kernel::sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resample_Ours, portable, quorvel::SincResampler::Kernel::portable)->Unit(benchmark::kMillisecond);

void BM_Resample_LibsamplerateMedium(benchmark::State& state) {
    const auto& x = input();
    // One output sample for every three inputs, 448,000 in all, plus 1,024 spare for rounding. The
    // divisor must follow if either rate changes.
    std::vector<float> out(x.size() / 3 + 1024);
    for (auto _ : state) {
        // Set up afresh each time because src_simple also writes its frame counts into this
        // struct.
        SRC_DATA data{};
        data.data_in = x.data();
        data.input_frames = static_cast<long>(x.size());
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        // Output rate over input rate, here one third.
        data.src_ratio = 16000.0 / kInputRate;
        const int err = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
        if (err != 0) {
            state.SkipWithError(src_strerror(err));
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_Resample_LibsamplerateMedium)->Unit(benchmark::kMillisecond);

void BM_Resample_SoxrHigh(benchmark::State& state) {
    const auto& x = input();
    std::vector<float> out(x.size() / 3 + 1024);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    for (auto _ : state) {
        std::size_t done = 0;
        // Sets up, runs and frees a resampler in one call, as src_simple does, so both libraries
        // are timed with their set-up included. A null result means success.
        const soxr_error_t err = soxr_oneshot(kInputRate, 16000, 1, x.data(), x.size(), nullptr, out.data(),
                                              out.size(), &done, &io, &quality, nullptr);
        if (err != nullptr) {
            state.SkipWithError(err);
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_Resample_SoxrHigh)->Unit(benchmark::kMillisecond);

}  // namespace
