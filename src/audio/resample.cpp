#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <string>

#if defined(__x86_64__) || defined(_M_X64)
#define QUORVEL_RESAMPLE_X86 1
#include <immintrin.h>
#endif

namespace quorvel {

namespace {

constexpr std::size_t kL = SincResampler::kSincLen;
constexpr std::size_t kF = SincResampler::kOversampling;
constexpr std::size_t kC = SincResampler::kChunkFrames;
// Taps per table row: kL + 1 (a row at phase kF reaches one frame further)
// rounded up to a multiple of 16, so that the vector loops need no tail.
constexpr std::size_t kStride = (kL + 1 + 15) / 16 * 16;
// History, chunk, and zeros that the padded taps of a row may read.
constexpr std::size_t kBufferLen = 2 * kL + kC + (kStride - kL);

using Dot2 = void (*)(const float* x, const float* h0, const float* h1, float& a0, float& a1);

// Portable: the compiler's generic vectors (four lanes, two sums per dot
// product), which become SIMD code wherever the target has any.
typedef float Lanes __attribute__((vector_size(16)));

inline Lanes load_lanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float sum_lanes(Lanes v) { return (v[0] + v[2]) + (v[1] + v[3]); }

void dot2_portable(const float* x, const float* h0, const float* h1, float& a0, float& a1) {
    Lanes s0a = {};
    Lanes s0b = {};
    Lanes s1a = {};
    Lanes s1b = {};
    for (std::size_t k = 0; k < kStride; k += 8) {
        const Lanes xa = load_lanes(x + k);
        const Lanes xb = load_lanes(x + k + 4);
        s0a += xa * load_lanes(h0 + k);
        s0b += xb * load_lanes(h0 + k + 4);
        s1a += xa * load_lanes(h1 + k);
        s1b += xb * load_lanes(h1 + k + 4);
    }
    a0 = sum_lanes(s0a + s0b);
    a1 = sum_lanes(s1a + s1b);
}

#ifdef QUORVEL_RESAMPLE_X86

inline float hsum128(__m128 v) {
    __m128 shuf = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    __m128 sums = _mm_add_ps(v, shuf);
    shuf = _mm_movehl_ps(shuf, sums);
    sums = _mm_add_ss(sums, shuf);
    return _mm_cvtss_f32(sums);
}

void dot2_sse2(const float* x, const float* h0, const float* h1, float& a0, float& a1) {
    __m128 s0a = _mm_setzero_ps();
    __m128 s0b = _mm_setzero_ps();
    __m128 s1a = _mm_setzero_ps();
    __m128 s1b = _mm_setzero_ps();
    for (std::size_t k = 0; k < kStride; k += 8) {
        const __m128 xa = _mm_loadu_ps(x + k);
        const __m128 xb = _mm_loadu_ps(x + k + 4);
        s0a = _mm_add_ps(s0a, _mm_mul_ps(xa, _mm_loadu_ps(h0 + k)));
        s0b = _mm_add_ps(s0b, _mm_mul_ps(xb, _mm_loadu_ps(h0 + k + 4)));
        s1a = _mm_add_ps(s1a, _mm_mul_ps(xa, _mm_loadu_ps(h1 + k)));
        s1b = _mm_add_ps(s1b, _mm_mul_ps(xb, _mm_loadu_ps(h1 + k + 4)));
    }
    a0 = hsum128(_mm_add_ps(s0a, s0b));
    a1 = hsum128(_mm_add_ps(s1a, s1b));
}

__attribute__((target("avx2,fma"))) void dot2_avx2(const float* x, const float* h0, const float* h1, float& a0,
                                                     float& a1) {
    __m256 s0a = _mm256_setzero_ps();
    __m256 s0b = _mm256_setzero_ps();
    __m256 s1a = _mm256_setzero_ps();
    __m256 s1b = _mm256_setzero_ps();
    for (std::size_t k = 0; k < kStride; k += 16) {
        const __m256 xa = _mm256_loadu_ps(x + k);
        const __m256 xb = _mm256_loadu_ps(x + k + 8);
        s0a = _mm256_fmadd_ps(xa, _mm256_loadu_ps(h0 + k), s0a);
        s0b = _mm256_fmadd_ps(xb, _mm256_loadu_ps(h0 + k + 8), s0b);
        s1a = _mm256_fmadd_ps(xa, _mm256_loadu_ps(h1 + k), s1a);
        s1b = _mm256_fmadd_ps(xb, _mm256_loadu_ps(h1 + k + 8), s1b);
    }
    const __m256 s0 = _mm256_add_ps(s0a, s0b);
    const __m256 s1 = _mm256_add_ps(s1a, s1b);
    a0 = hsum128(_mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1)));
    a1 = hsum128(_mm_add_ps(_mm256_castps256_ps128(s1), _mm256_extractf128_ps(s1, 1)));
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

#endif  // QUORVEL_RESAMPLE_X86

Dot2 dot2_for(SincResampler::Kernel kernel) {
    switch (kernel) {
#ifdef QUORVEL_RESAMPLE_X86
        case SincResampler::Kernel::sse2:
            return dot2_sse2;
        case SincResampler::Kernel::avx2:
            return dot2_avx2;
#endif
        default:
            return dot2_portable;
    }
}

SincResampler::Kernel best_kernel() {
#ifdef QUORVEL_RESAMPLE_X86
    return cpu_has_avx2() ? SincResampler::Kernel::avx2 : SincResampler::Kernel::sse2;
#else
    return SincResampler::Kernel::portable;
#endif
}

// Blackman-Harris window over [0, 1], symmetric about 1/2.
double blackman_harris(double x) {
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    constexpr double tau = 2.0 * std::numbers::pi;
    return a0 - a1 * std::cos(tau * x) + a2 * std::cos(2.0 * tau * x) - a3 * std::cos(3.0 * tau * x);
}

}  // namespace

// The kernel at kF phases per input frame. Row s (0 ≤ s ≤ kF) holds the
// weights of taps 0..kL for an output at i + s/kF (i an input frame): tap p
// weighs frame i + p, and the kernel's centre lies at i + s/kF + kL/2 − 1.
// Row kF equals row 0 moved by one frame, so the two rows an interpolation
// needs are always neighbours and read the same frames.
struct SincResampler::Table {
    float cutoff = 0;
    std::vector<float> rows;  // (kF + 1) rows of kStride weights

    explicit Table(double fc) : cutoff(static_cast<float>(fc)), rows((kF + 1) * kStride, 0.0f) {
        // The kernel sampled at u = j/kF − kL/2 input frames, j = 0..kL·kF.
        constexpr std::size_t n = kL * kF;
        std::vector<double> g(n + 1);
        for (std::size_t j = 0; j <= n; ++j) {
            const double u = static_cast<double>(j) / kF - static_cast<double>(kL) / 2.0;
            const double w = blackman_harris(static_cast<double>(j) / static_cast<double>(n));
            const double arg = std::numbers::pi * u * fc;
            const double sinc = u == 0.0 ? 1.0 : std::sin(arg) / arg;
            g[j] = w * w * sinc;
        }
        // Unity gain at 0 Hz, averaged over the phases.
        double sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            sum += g[j];
        }
        const double norm = sum / kF;
        for (std::size_t s = 0; s <= kF; ++s) {
            for (std::size_t p = 0; p <= kL; ++p) {
                const std::size_t j_plus_s = kF * (p + 1);  // j = kF·(p + 1) − s
                if (j_plus_s >= s && j_plus_s - s <= n) {
                    rows[s * kStride + p] = static_cast<float>(g[j_plus_s - s] / norm);
                }
            }
        }
    }
};

namespace {

// Tables depend on the cut-off only; devices use few rates, so the ones
// built are kept for the life of the process.
std::shared_ptr<const SincResampler::Table> table_for(double fc) {
    static std::mutex mutex;
    static std::map<double, std::shared_ptr<const SincResampler::Table>> tables;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = tables[fc];
    if (!slot) {
        slot = std::make_shared<const SincResampler::Table>(fc);
    }
    return slot;
}

std::string describe_ratio(double ratio) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", ratio);
    return buf;
}

}  // namespace

bool SincResampler::kernel_available(Kernel kernel) {
    switch (kernel) {
        case Kernel::automatic:
        case Kernel::portable:
            return true;
#ifdef QUORVEL_RESAMPLE_X86
        case Kernel::sse2:
            return true;
        case Kernel::avx2:
            return cpu_has_avx2();
#endif
        default:
            return false;
    }
}

Result<SincResampler> SincResampler::create(double ratio, Kernel kernel) {
    if (!std::isfinite(ratio) || ratio < 1.0 / 256.0 || ratio > 256.0) {
        return make_error("the ratio " + describe_ratio(ratio) + " is outside the supported range (1/256 to 256)");
    }
    if (kernel == Kernel::automatic) {
        kernel = best_kernel();
    }
    if (!kernel_available(kernel)) {
        return make_error("the requested inner-product kernel is not available on this processor");
    }
    const double fc = kCutoff * std::min(1.0, ratio);
    return SincResampler(ratio, kernel, table_for(fc));
}

SincResampler::SincResampler(double ratio, Kernel kernel, std::shared_ptr<const Table> table)
    : ratio_(ratio),
      step_(1.0 / ratio),
      kernel_(kernel),
      table_(std::move(table)),
      buffer_(kBufferLen, 0.0f),
      last_index_(-static_cast<double>(kL / 2)) {}

Result<std::size_t> SincResampler::process_chunk(std::span<const float> chunk, std::vector<float>& out) {
    if (chunk.size() != kC) {
        return make_error("a chunk must hold " + std::to_string(kC) + " frames, not " + std::to_string(chunk.size()));
    }
    // Keep the last 2·kL frames as history and append the chunk after them.
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(kC),
              buffer_.begin() + static_cast<std::ptrdiff_t>(kC + 2 * kL), buffer_.begin());
    std::copy(chunk.begin(), chunk.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(2 * kL));

    const Dot2 dot2 = dot2_for(kernel_);
    const float* rows = table_->rows.data();
    const float* buf = buffer_.data();
    // The last position whose taps (and the next phase's) stay inside the buffer.
    const double end_index = static_cast<double>(kC) - static_cast<double>(kL + 1) - std::ceil(step_);
    constexpr auto f = static_cast<std::int64_t>(kF);

    const std::size_t before = out.size();
    double index = last_index_;
    while (index < end_index) {
        index += step_;
        const double pos = index * static_cast<double>(kF);
        const double pos_floor = std::floor(pos);
        const auto frac = static_cast<float>(pos - pos_floor);
        const auto n = static_cast<std::int64_t>(pos_floor);
        const std::int64_t frame = n >= 0 ? n / f : -((-n + f - 1) / f);
        const std::int64_t phase = n - frame * f;
        const float* h0 = rows + phase * static_cast<std::int64_t>(kStride);
        float a0 = 0;
        float a1 = 0;
        dot2(buf + (frame + static_cast<std::int64_t>(2 * kL)), h0, h0 + kStride, a0, a1);
        out.push_back(a0 + frac * (a1 - a0));
    }
    last_index_ = index - static_cast<double>(kC);
    return out.size() - before;
}

Result<std::vector<float>> resample_mono(std::span<const float> mono, std::uint32_t from_rate, std::uint32_t to_rate,
                                         SincResampler::Kernel kernel) {
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    auto created = SincResampler::create(ratio, kernel);
    if (!created.ok()) {
        return make_error("Resampler setup failed: " + created.message());
    }
    SincResampler& resampler = created.value();

    const std::size_t n = mono.size();
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(std::floor(static_cast<double>(n) * ratio)) + kC);

    const std::size_t full = n / kC * kC;
    for (std::size_t at = 0; at < full; at += kC) {
        auto done = resampler.process_chunk(mono.subspan(at, kC), out);
        if (!done.ok()) {
            return make_error("Resampler failed on a chunk: " + done.message());
        }
    }
    const std::size_t rest = n - full;
    if (rest > 0) {
        std::vector<float> last(kC, 0.0f);
        std::copy(mono.begin() + static_cast<std::ptrdiff_t>(full), mono.end(), last.begin());
        const std::size_t at = out.size();
        auto done = resampler.process_chunk(last, out);
        if (!done.ok()) {
            return make_error("Resampler failed on the last chunk: " + done.message());
        }
        const auto keep = static_cast<std::size_t>(std::llround(static_cast<double>(rest) * ratio));
        if (keep < done.value()) {
            out.resize(at + keep);
        }
    }
    return out;
}

}  // namespace quorvel
