// How alike two texts are, from 0 to 1: twice the length of their longest
// common subsequence of characters over the sum of their lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Characters are Unicode scalar values; nothing is normalised, so case,
// accents, whitespace and punctuation all count. Two empty texts give 1.0.
// The quotient is formed in single precision and widened, so a ratio equal
// to a threshold in exact arithmetic may land slightly above it. Symmetric;
// never fails.
double similar_ratio(std::string_view a, std::string_view b);

// The ratio for `matches` common characters out of `total` characters in
// both texts, in the same single-precision arithmetic as similar_ratio.
// A total of 0 gives 1.0.
double similar_ratio_from_counts(std::size_t matches, std::size_t total);

// One text compared with many: its characters are decoded and indexed once.
// ratio(b) equals similar_ratio(text, b).
class SimilarText {
public:
    explicit SimilarText(std::string_view text);

    double ratio(std::string_view other) const;

    // An upper bound of ratio(other) from character counts alone: no common
    // subsequence holds more of a character than the text with fewer of it.
    // Costs one pass over `other`.
    double ratio_bound(std::string_view other) const;

    std::size_t char_count() const { return chars_.size(); }

private:
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    std::uint32_t slot_of(char32_t c) const;

    std::u32string chars_;
    std::size_t words_ = 0;                // 64-bit words per match mask
    std::uint32_t ascii_[128];             // slot of each ASCII character
    std::unordered_map<char32_t, std::uint32_t> others_;
    std::vector<std::uint64_t> masks_;     // per slot: the positions of that character
    std::vector<std::uint32_t> counts_;    // per slot: its number of occurrences
};

}  // namespace quorvel
