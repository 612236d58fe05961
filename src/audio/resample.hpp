// Band-limited sample-rate conversion of mono audio (windowed sinc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace quorvel {

// Converts mono audio by a fixed ratio (output rate / input rate), one chunk
// of kChunkFrames input frames at a time.
//
// Each output sample is the input convolved with a sinc of kSincLen taps,
// cut off at kCutoff of the Nyquist frequency of the lower of the two rates
// and shaped by a squared Blackman-Harris window. The kernel is tabulated at
// kOversampling phases per input sample; between two neighbouring phases the
// result is interpolated linearly.
//
// The converter keeps the last 2 × kSincLen input frames between chunks.
// Each output needs about kSincLen / 2 input frames beyond its own position,
// so a chunk yields only the outputs whose kernel fits in the input seen so
// far; the others come with the next chunk. Nothing pads or flushes that
// look-ahead: output m stands for the input at (m + 1) / ratio − 1 from the
// first chunk on, the first chunk yields fewer outputs than the later ones
// (at 1/3: 319, then 341, 342, 341, 341, 342, ...), and the last input frames
// that no later chunk pushes through are not converted.
class SincResampler {
public:
    static constexpr std::size_t kChunkFrames = 1024;
    static constexpr std::size_t kSincLen = 128;
    static constexpr std::size_t kOversampling = 256;
    static constexpr double kCutoff = 0.95;

    // The inner product: portable vector code, SSE2, or AVX2 with FMA. They
    // agree to rounding; `automatic` picks the fastest the processor has.
    enum class Kernel { automatic, portable, sse2, avx2 };

    // Fails when the ratio is not a finite number from 1/256 to 256.
    static Result<SincResampler> create(double ratio, Kernel kernel = Kernel::automatic);

    // Whether this build and this processor can run the kernel.
    static bool kernel_available(Kernel kernel);

    // Converts the next chunk, which must hold exactly kChunkFrames frames,
    // appending the output samples to `out`; answers how many it appended.
    Result<std::size_t> process_chunk(std::span<const float> chunk, std::vector<float>& out);

    double ratio() const { return ratio_; }
    Kernel kernel() const { return kernel_; }

    struct Table;

private:
    SincResampler(double ratio, Kernel kernel, std::shared_ptr<const Table> table);

    double ratio_;
    double step_;  // input frames per output frame
    Kernel kernel_;
    std::shared_ptr<const Table> table_;
    std::vector<float> buffer_;  // history, then the current chunk, then zeros
    double last_index_;          // position of the last output, relative to the current chunk
};

// Converts mono audio from one rate to another: full chunks from the start,
// then the rest (if any) as one chunk padded with zeros, of whose output only
// round(rest × ratio) samples are kept. Errors carry the failing step.
Result<std::vector<float>> resample_mono(std::span<const float> mono, std::uint32_t from_rate,
                                         std::uint32_t to_rate,
                                         SincResampler::Kernel kernel = SincResampler::Kernel::automatic);

}  // namespace quorvel
