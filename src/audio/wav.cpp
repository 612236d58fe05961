/*
 * Builds a complete WAV file in memory, writing the header at fixed offsets and the samples
 * straight after it.
 */
#include "audio/wav.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace quorvel {
namespace {

// Writes the low byte first whatever the host's byte order, as RIFF requires.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_wav_16k_mono(std::span<const float> samples) {
    // The size fields are 32 bits wide.
    if (samples.size() > (std::numeric_limits<std::uint32_t>::max() - 36) / 2) {
        return make_error("recording too long for a WAV file");
    }
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out(kWavHeaderBytes + data_size);
    std::uint8_t* h = out.data();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes, hence 44 - 8 = 36 plus the data.
    put_u32(h + 4, 36 + data_size);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, 16000);
    // Bytes per second: 16000 samples of 2 bytes.
    put_u32(h + 28, 32000);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);

    std::uint8_t* p = h + kWavHeaderBytes;
    for (float x : samples) {
        // NaN is tested first because it fails both comparisons and would reach the integer cast,
        // which is undefined for it.
        float c = std::isnan(x) ? 0.0f : (x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x));
        // 0.5 becomes 16383, and -1 becomes -32767, so -32768 is never written.
        const auto v = static_cast<std::int16_t>(c * 32767.0f);  // truncates toward zero
        put_u16(p, static_cast<std::uint16_t>(v));
        p += 2;
    }
    return out;
}

}  // namespace quorvel
