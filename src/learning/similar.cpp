#include "learning/similar.hpp"

#include <algorithm>
#include <bit>

#include "util/text.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kWordBits = 64;

// a + b + carry_in over 64-bit words; the carry out replaces carry_in.
inline std::uint64_t add_with_carry(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
    std::uint64_t sum = 0;
    const bool first = __builtin_add_overflow(a, b, &sum);
    const bool second = __builtin_add_overflow(sum, carry, &sum);
    carry = static_cast<std::uint64_t>(first || second);
    return sum;
}

}  // namespace

double similar_ratio_from_counts(std::size_t matches, std::size_t total) {
    if (total == 0) {
        return 1.0;
    }
    const float doubled = static_cast<float>(matches) * 2.0f;
    return static_cast<double>(doubled / static_cast<float>(total));
}

double similar_ratio(std::string_view a, std::string_view b) { return SimilarText(a).ratio(b); }

SimilarText::SimilarText(std::string_view text)
    : chars_(text::decode(text)), words_((chars_.size() + kWordBits - 1) / kWordBits) {
    std::fill(std::begin(ascii_), std::end(ascii_), kNoSlot);
    for (std::size_t i = 0; i < chars_.size(); ++i) {
        const char32_t c = chars_[i];
        std::uint32_t* slot = c < 128 ? &ascii_[c] : &others_.try_emplace(c, kNoSlot).first->second;
        if (*slot == kNoSlot) {
            *slot = static_cast<std::uint32_t>(counts_.size());
            counts_.push_back(0);
            masks_.resize(masks_.size() + words_, 0);
        }
        ++counts_[*slot];
        masks_[*slot * words_ + i / kWordBits] |= std::uint64_t{1} << (i % kWordBits);
    }
}

std::uint32_t SimilarText::slot_of(char32_t c) const {
    if (c < 128) {
        return ascii_[c];
    }
    const auto it = others_.find(c);
    return it == others_.end() ? kNoSlot : it->second;
}

// The length of a longest common subsequence comes from the bit-parallel
// method of Allison and Dix in Hyyrö's form: V starts as all ones over the
// positions of this text; for each character of `other` with match mask M,
// V = (V + (V & M)) | (V & ~M), the addition carrying across words. The
// LCS length is then the number of zero bits of V.
double SimilarText::ratio(std::string_view other) const {
    const std::u32string b = text::decode(other);
    const std::size_t total = chars_.size() + b.size();
    if (chars_.empty() || b.empty()) {
        return similar_ratio_from_counts(0, total);
    }
    std::vector<std::uint64_t> v(words_, ~std::uint64_t{0});
    for (const char32_t c : b) {
        const std::uint32_t slot = slot_of(c);
        if (slot == kNoSlot) {
            continue;  // V & M is empty: V stays as it is.
        }
        const std::uint64_t* m = masks_.data() + slot * words_;
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            const std::uint64_t x = v[w];
            v[w] = add_with_carry(x, x & m[w], carry) | (x & ~m[w]);
        }
    }
    std::size_t matches = 0;
    for (std::size_t w = 0; w < words_; ++w) {
        std::uint64_t unset = ~v[w];
        const std::size_t used = std::min(kWordBits, chars_.size() - w * kWordBits);
        if (used < kWordBits) {
            unset &= (std::uint64_t{1} << used) - 1;
        }
        matches += static_cast<std::size_t>(std::popcount(unset));
    }
    return similar_ratio_from_counts(matches, total);
}

double SimilarText::ratio_bound(std::string_view other) const {
    const std::u32string b = text::decode(other);
    std::vector<std::uint32_t> left = counts_;
    std::size_t matches = 0;
    for (const char32_t c : b) {
        const std::uint32_t slot = slot_of(c);
        if (slot != kNoSlot && left[slot] > 0) {
            --left[slot];
            ++matches;
        }
    }
    return similar_ratio_from_counts(matches, chars_.size() + b.size());
}

}  // namespace quorvel
