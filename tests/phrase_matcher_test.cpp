#include "cleanup/phrase_matcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvel::cleanup::PhraseMatch;
using quorvel::cleanup::PhraseMatcher;

PhraseMatcher build(std::vector<std::string_view> phrases) {
    auto m = PhraseMatcher::build(phrases);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message);
    return std::move(m).value();
}

TEST(PhraseMatcher, RefusesEmptyListAndEmptyPhrase) {
    const auto none = PhraseMatcher::build({});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "The phrase list is empty.");

    const std::array<std::string_view, 2> with_empty = {"a", ""};
    const auto empty = PhraseMatcher::build(with_empty);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "Phrase 2 of the phrase list is empty.");
}

struct FindCase {
    std::vector<std::string_view> phrases;
    std::string_view text;
    std::size_t from;
    std::optional<PhraseMatch> expected;
};

TEST(PhraseMatcher, FindIsLeftmostThenLongest) {
    const std::vector<FindCase> cases = {
        // The leftmost start wins even over a longer phrase further right.
        {{"bcd", "ab"}, "abcd", 0, PhraseMatch{0, 2, 1}},
        // At one start the longest phrase wins, whatever the list order.
        {{"Thank you.", "Thank you for watching."}, "Thank you for watching.", 0, PhraseMatch{0, 23, 1}},
        {{"ab", "abc", "a"}, "xabcx", 0, PhraseMatch{1, 4, 1}},
        // A longer phrase that fails part-way falls back to the shorter one.
        {{"ab", "abcd"}, "abcx", 0, PhraseMatch{0, 2, 0}},
        // No word boundaries are needed.
        {{"thanks."}, "xThanks.y", 0, PhraseMatch{1, 8, 0}},
        // ASCII letters match in either case, in the phrase and in the text.
        {{"[Music]"}, "a [mUSIC] b", 0, PhraseMatch{2, 9, 0}},
        // Phrases equal up to ASCII case report the first.
        {{"ok", "OK"}, "Ok", 0, PhraseMatch{0, 2, 0}},
        // Searching starts at `from`.
        {{"ab"}, "ab ab", 1, PhraseMatch{3, 5, 0}},
        {{"ab"}, "ab", 2, std::nullopt},
        {{"ab"}, "", 0, std::nullopt},
        // Non-ASCII bytes match exactly: no Unicode case folding.
        {{"thanks."}, "thank\u017F.", 0, std::nullopt},     // long s
        {{"k"}, "\u212A", 0, std::nullopt},                   // Kelvin sign
        {{"\u00E9"}, "\u00C9", 0, std::nullopt},              // é / É
        {{"\u0130"}, "i\u0307 \u0130", 0, PhraseMatch{4, 6, 0}},  // İ only as itself
        // A multi-byte phrase next to other multi-byte characters.
        {{"\u266A"}, "\u266B\u266A\u0915", 0, PhraseMatch{3, 6, 0}},
        {{"\u0927\u0928\u094D"}, "\u0927\u0928\u094D\u092F", 0, PhraseMatch{0, 9, 0}},
    };
    for (const auto& c : cases) {
        const PhraseMatcher m = build(c.phrases);
        EXPECT_EQ(m.find(c.text, c.from), c.expected) << "text: " << c.text << " from " << c.from;
    }
}

TEST(PhraseMatcher, FindAllDoesNotOverlap) {
    const PhraseMatcher m = build({"aa", "ab", "bc"});
    const std::vector<PhraseMatch> expected = {{0, 2, 0}, {2, 4, 1}, {5, 7, 2}};
    EXPECT_EQ(m.find_all("aaabxbc"), expected);
    // "abc": "ab" is taken, so the overlapping "bc" is not reported.
    EXPECT_EQ(m.find_all("abc"), (std::vector<PhraseMatch>{{0, 2, 1}}));
    EXPECT_TRUE(m.find_all("xyz").empty());
}

// Straightforward reference: try every start, and at the first start with a
// match take the longest phrase.
std::optional<PhraseMatch> reference_find(const std::vector<std::string>& phrases, std::string_view text,
                                          std::size_t from) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t at = from; at < text.size(); ++at) {
        std::optional<PhraseMatch> best;
        for (std::size_t p = 0; p < phrases.size(); ++p) {
            const std::string& ph = phrases[p];
            if (ph.size() > text.size() - at) {
                continue;
            }
            bool eq = true;
            for (std::size_t k = 0; k < ph.size() && eq; ++k) {
                eq = fold(ph[k]) == fold(text[at + k]);
            }
            if (eq && (!best || at + ph.size() > best->end)) {
                best = PhraseMatch{at, at + ph.size(), p};
            }
        }
        if (best) {
            return best;
        }
    }
    return std::nullopt;
}

TEST(PhraseMatcher, AgreesWithReferenceOnRandomTexts) {
    // A small alphabet so that phrases overlap, share prefixes and nest.
    const std::array<std::string_view, 6> pieces = {"a", "A", "b", ".", " ", "\u00E9"};
    std::mt19937 rng(20240611);
    auto random_text = [&](std::size_t max_pieces) {
        std::string s;
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_pieces)(rng);
        for (std::size_t i = 0; i < n; ++i) {
            s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
        }
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> phrases;
        const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 5)(rng);
        while (phrases.size() < count) {
            std::string p = random_text(4);
            if (!p.empty()) {
                phrases.push_back(std::move(p));
            }
        }
        const std::vector<std::string_view> views(phrases.begin(), phrases.end());
        const PhraseMatcher m = build(views);
        for (int t = 0; t < 20; ++t) {
            const std::string text = random_text(16);
            std::size_t from = 0;
            while (true) {
                const auto got = m.find(text, from);
                ASSERT_EQ(got, reference_find(phrases, text, from)) << "text '" << text << "' from " << from;
                if (!got) {
                    break;
                }
                from = got->end;
            }
        }
    }
}

}  // namespace
