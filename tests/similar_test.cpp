/*
 * Checks the similarity ratio of two texts, which is twice the length of their longest common
 * subsequence of characters divided by their total character count. Fixed cases pin exact values,
 * and a slow reference written here supplies the expected result for random and very long inputs.
 * Both sides round the same way, so the tests compare doubles for equality instead of within a
 * tolerance. The reusable one-against-many form and its cheaper upper bound are held to the same
 * numbers.
 */
#include "learning/similar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace {

using quorvel::similar_ratio;

// Plain dynamic-programming LCS over code points, as the reference.
std::size_t lcs_oracle(const std::u32string& a, const std::u32string& b) {
    // Row zero stands for an empty prefix of a, which shares nothing with b, so the zeros are real
    // table values. Column zero is never written and stays 0 in both rows.
    std::vector<std::size_t> prev(b.size() + 1, 0);
    std::vector<std::size_t> cur(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Equal characters extend the best result without either of them; otherwise the better
            // result of leaving one of them out is kept.
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        }
        // After the swap the finished row is in prev, which is why the answer is read from there.
        // With an empty a the loop never runs and the initial zeros give 0.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Decodes first, so that a multi-byte character counts once in both the matches and the total. The
// early return avoids dividing zero by zero.
double oracle_ratio(const std::string& a, const std::string& b) {
    const std::u32string ca = quorvel::text::decode(a);
    const std::u32string cb = quorvel::text::decode(b);
    const std::size_t total = ca.size() + cb.size();
    if (total == 0) {
        return 1.0;
    }
    // The division must happen in float and be widened afterwards. For 17 matches over 40
    // characters, 34/40 in float widens to 0.8500000238418579, while a double division would give
    // a different value and break the equality checks.
    return static_cast<double>(static_cast<float>(2 * lcs_oracle(ca, cb)) / static_cast<float>(total));
}

TEST(SimilarRatio, KnownValues) {
    struct Case {
        const char* a;
        const char* b;
        double expected;
    };
    // For "abc" and "abd" the common part is "ab", so the ratio is 2 * 2 / 6. The euro literal is
    // split before the 5 because a hex escape would otherwise take that digit in.
    const Case cases[] = {
        {"", "", 1.0},
        {"", "abc", 0.0},
        {"abc", "", 0.0},
        {"same text", "same text", 1.0},
        {"abc", "abd", 0.6666666865348816},
        {"Hello", "hello", 0.800000011920929},
        {"h\xC3\xA9llo", "hello", 0.800000011920929},  // é is one character of five
        {"\xC3\xA9", "e", 0.0},
        {"\xE2\x82\xAC" "5", "5\xE2\x82\xAC", 0.5},  // three-byte character counts once
    };
    for (const Case& c : cases) {
        EXPECT_EQ(similar_ratio(c.a, c.b), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
        EXPECT_EQ(similar_ratio(c.b, c.a), c.expected) << "'" << c.b << "' vs '" << c.a << "'";
    }
}

TEST(SimilarRatio, ThresholdsInExactArithmeticPassInSinglePrecision) {
    // 17 matches over 40 characters: 20 + 20 characters sharing 17.
    const std::string a17 = std::string(17, 'a') + "bbb";
    const std::string b17 = std::string(17, 'a') + "ccc";
    const double r17 = similar_ratio(a17, b17);
    EXPECT_EQ(r17, 0.8500000238418579);
    EXPECT_GE(r17, 0.85);

    // 3 matches over 10 characters.
    const double r3 = similar_ratio("abcxy", "abczw");
    EXPECT_EQ(r3, 0.6000000238418579);
    EXPECT_GE(r3, 0.6);

    EXPECT_EQ(quorvel::similar_ratio_from_counts(17, 40), 0.8500000238418579);
    EXPECT_EQ(quorvel::similar_ratio_from_counts(0, 0), 1.0);
}

// Random texts over small alphabets (so that many characters match), with
// lengths around and across the 64-bit word boundaries, ASCII and not.
TEST(SimilarRatio, AgreesWithDynamicProgrammingOnRandomTexts) {
    const std::vector<std::vector<std::string>> alphabets = {
        {"a", "b"},
        {"a", "b", "c", "d", " "},
        {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z"},  // a é € 😀 z
        {"\xE0\xA4\x95", "\xE0\xA4\xBE", "\xE0\xA4\xAE", "k"},        // Devanagari and ASCII
    };
    const std::size_t lengths[] = {0, 1, 2, 5, 63, 64, 65, 100, 127, 128, 129, 200, 300};
    // The fixed seed makes a failing pair come back on the next run with the same standard
    // library.
    std::mt19937 rng(12345);
    auto random_text = [&](const std::vector<std::string>& alphabet, std::size_t n) {
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += alphabet[pick(rng)];
        }
        return s;
    };
    for (const auto& alphabet : alphabets) {
        for (const std::size_t n : lengths) {
            for (const std::size_t m : lengths) {
                const std::string a = random_text(alphabet, n);
                const std::string b = random_text(alphabet, m);
                const double expected = oracle_ratio(a, b);
                ASSERT_EQ(similar_ratio(a, b), expected) << "lengths " << n << ", " << m << ": '" << a
                                                         << "' vs '" << b << "'";
                ASSERT_EQ(similar_ratio(b, a), expected) << "lengths " << m << ", " << n;
                // The count bound never falls below the ratio it bounds.
                ASSERT_GE(quorvel::SimilarText(a).ratio_bound(b), expected) << "lengths " << n << ", " << m;
            }
        }
    }
}

TEST(SimilarRatio, OneTextAgainstManyGivesTheSameRatios) {
    const quorvel::SimilarText selection("send the report by friday");
    const char* others[] = {"send the report by friday", "send the report by monday", "", "zzz",
                            "s\xC3\xA9nd th\xE2\x82\xAC report"};
    for (const char* other : others) {
        EXPECT_EQ(selection.ratio(other), similar_ratio("send the report by friday", other)) << other;
    }
    // Same characters in another order: the counts allow everything, the
    // order does not.
    const quorvel::SimilarText abc("abc");
    // All three characters occur in both texts, so the bound is 6/6, but only one can be matched
    // in order, giving 2/6.
    EXPECT_EQ(abc.ratio_bound("cba"), 1.0);
    EXPECT_EQ(abc.ratio("cba"), quorvel::similar_ratio_from_counts(1, 6));
    // The second "a" finds no partner in "abc", so the bound counts one "a" and one "b": 4/6.
    EXPECT_EQ(abc.ratio_bound("aab"), quorvel::similar_ratio_from_counts(2, 6));
    EXPECT_EQ(quorvel::SimilarText("").ratio_bound(""), 1.0);
}

// Long runs of one character make the carry travel through whole words.
TEST(SimilarRatio, CarriesAcrossWords) {
    // The texts have 331 and 372 characters, so each needs six 64-bit words, and the single "b"
    // breaks the runs at different offsets.
    const std::string a = std::string(200, 'a') + "b" + std::string(130, 'a');
    const std::string b = std::string(70, 'a') + "b" + std::string(300, 'a') + "b";
    EXPECT_EQ(similar_ratio(a, b), oracle_ratio(a, b));
    EXPECT_EQ(similar_ratio(b, a), oracle_ratio(a, b));
    const std::string c(129, 'x');
    EXPECT_EQ(similar_ratio(c, c), 1.0);
    EXPECT_EQ(similar_ratio(c, std::string(64, 'x')), oracle_ratio(c, std::string(64, 'x')));
}

}  // namespace
