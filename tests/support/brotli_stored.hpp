// A minimal Brotli writer for tests: a valid stream (RFC 7932) that stores
// its bytes in uncompressed meta-blocks, so tests can build asset tables
// without the encoder library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

class BitWriter {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            if (used_ == 0) {
                out_.push_back(0);
            }
            if (((value >> i) & 1u) != 0) {
                out_.back() = static_cast<std::uint8_t>(out_.back() | (1u << used_));
            }
            used_ = (used_ + 1) % 8;
        }
    }
    void align() { used_ = 0; }
    void bytes(std::string_view data) {
        align();
        out_.insert(out_.end(), data.begin(), data.end());
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
    int used_ = 0;
};

// One complete Brotli stream holding `data`.
inline std::vector<std::uint8_t> brotli_stored(std::string_view data) {
    BitWriter w;
    w.bits(0, 1);  // WBITS: a window of 16 bits
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t n = std::min<std::size_t>(65536, data.size() - at);
        w.bits(0, 1);  // ISLAST
        w.bits(0, 2);  // MNIBBLES: 4
        w.bits(static_cast<std::uint32_t>(n - 1), 16);
        w.bits(1, 1);  // ISUNCOMPRESSED
        w.bytes(data.substr(at, n));
        at += n;
    }
    w.bits(1, 1);  // ISLAST
    w.bits(1, 1);  // ISLASTEMPTY
    return w.take();
}

}  // namespace quorvel::test
