/*
 * Checks the word diff and what is built on it: splitting text into words, turning edits into
 * correction pairs, and judging which corrections look like proper nouns. The diff is tested by
 * its properties rather than by fixed scripts: check_script replays the result on the old words
 * and compares its cost with a simple but slow reference. Random and lightly edited sequences both
 * go through that check, with fixed seeds so that a failing round can be repeated. The remaining
 * tests are tables of inputs and exact results.
 */
#include "learning/diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Words = std::vector<std::string>;

// Length of a longest common subsequence, by the textbook table.
std::size_t lcs_oracle(const Words& a, const Words& b) {
    // The extra row and column stand for empty prefixes and stay 0, so the loops can start at 1
    // and look back one cell without leaving the table. For a b c against a c the last cell is 2.
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
        }
    }
    return t[a.size()][b.size()];
}

// Replays an edit script on `a`; fails the test when a step does not fit.
Words replay(const Words& a, const Words& b, const std::vector<DiffOp>& ops) {
    Words out;
    std::size_t i = 0;
    std::size_t j = 0;
    for (const DiffOp op : ops) {
        switch (op) {
            case DiffOp::Equal:
                EXPECT_LT(i, a.size());
                EXPECT_LT(j, b.size());
                // EXPECT does not stop the function, so a step that runs past either end returns
                // early before the words are read. Delete needs no such exit because it only moves
                // the index and reads nothing.
                if (i >= a.size() || j >= b.size()) {
                    return out;
                }
                EXPECT_EQ(a[i], b[j]) << "kept words differ";
                out.push_back(a[i]);
                ++i;
                ++j;
                break;
            case DiffOp::Delete:
                EXPECT_LT(i, a.size());
                ++i;
                break;
            case DiffOp::Insert:
                EXPECT_LT(j, b.size());
                if (j >= b.size()) {
                    return out;
                }
                out.push_back(b[j]);
                ++j;
                break;
        }
    }
    // Both inputs must be used up. Comparing the output alone would miss a forgotten deletion at
    // the end: for "x" against nothing, an empty script yields the right output but leaves i at 0
    // instead of 1.
    EXPECT_EQ(i, a.size());
    EXPECT_EQ(j, b.size());
    return out;
}

void check_script(const Words& a, const Words& b) {
    const std::vector<DiffOp> ops = diff_words(a, b);
    EXPECT_EQ(replay(a, b, ops), b);
    std::size_t changes = 0;
    for (const DiffOp op : ops) {
        changes += op == DiffOp::Equal ? 0 : 1;
    }
    // Each common word saves one deletion and one insertion, hence twice the common length. For a
    // b c against a x c that is 3 + 3 - 2 * 2 = 2 changes. A correct but longer script passes the
    // replay and fails only here.
    EXPECT_EQ(changes, a.size() + b.size() - 2 * lcs_oracle(a, b)) << "script is not minimal";
    // Within a stretch of changes, no deletion follows an insertion.
    for (std::size_t k = 1; k < ops.size(); ++k) {
        EXPECT_FALSE(ops[k - 1] == DiffOp::Insert && ops[k] == DiffOp::Delete);
    }
}

TEST(DiffWords, MinimalAndCorrectOnRandomSequences) {
    std::mt19937 rng(12345);
    const Words alphabet = {"a", "b", "c", "d", "e"};
    for (int round = 0; round < 3000; ++round) {
        // Small alphabets make many equal-length alternatives; a few long
        // sequences exercise the split at the middle snake deeply.
        const std::size_t max_len = round % 50 == 0 ? 200 : 14;
        // The alphabet size cycles from 1 to 5, so round 7 draws from a, b and c. Lengths start at
        // 0, which lets empty sequences occur as well.
        const std::size_t letters = 1 + static_cast<std::size_t>(round % 5);
        std::uniform_int_distribution<std::size_t> len(0, max_len);
        std::uniform_int_distribution<std::size_t> pick(0, letters - 1);
        Words a(len(rng));
        Words b(len(rng));
        for (auto& w : a) {
            w = alphabet[pick(rng)];
        }
        for (auto& w : b) {
            w = alphabet[pick(rng)];
        }
        SCOPED_TRACE("round " + std::to_string(round));
        check_script(a, b);
        // check_script records failures without stopping the caller, so this ends the test at the
        // first bad round and keeps the report to the one named by the trace.
        if (HasFailure()) {
            return;
        }
    }
}

TEST(DiffWords, EditsOfOneSequence) {
    // b made from a by a few local edits, as real corrections are.
    std::mt19937 rng(99);
    for (int round = 0; round < 500; ++round) {
        Words a;
        for (int i = 0; i < 60; ++i) {
            a.push_back("w" + std::to_string(rng() % 20));
        }
        Words b = a;
        for (int e = 0; e < 4; ++e) {
            // The position may equal the length, which is valid for inserting at the end but not
            // for erasing or replacing. Those two cases check for it and then make no edit.
            // Inserted and replaced words start with x or y, so they can never match a word of the
            // original, which all start with w.
            const std::size_t at = rng() % (b.size() + 1);
            switch (rng() % 3) {
                case 0:
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), "x" + std::to_string(e));
                    break;
                case 1:
                    if (at < b.size()) {
                        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
                    }
                    break;
                default:
                    if (at < b.size()) {
                        b[at] = "y" + std::to_string(e);
                    }
                    break;
            }
        }
        check_script(a, b);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(DiffWords, PrefersDeletionOnTies) {
    // "a" → "b": delete then insert, never the other way round.
    const std::vector<DiffOp> ops = diff_words(Words{"a"}, Words{"b"});
    EXPECT_EQ(ops, (std::vector<DiffOp>{DiffOp::Delete, DiffOp::Insert}));
    EXPECT_TRUE(diff_words(Words{}, Words{}).empty());
    EXPECT_EQ(diff_words(Words{"x"}, Words{}), std::vector<DiffOp>{DiffOp::Delete});
    EXPECT_EQ(diff_words(Words{}, Words{"x"}), std::vector<DiffOp>{DiffOp::Insert});
}

TEST(Tokenize, WordsBetweenUnicodeWhitespace) {
    struct Case {
        std::string text;
        Words words;
    };
    const std::vector<Case> cases = {
        {"hello, world.", {"hello", "world"}},
        {"  don't  e-mail!! ", {"don't", "e-mail"}},
        {"-- ... !", {}},
        {"", {}},
        {"(New York)", {"New", "York"}},
        // Non-breaking space, line separator and ideographic space separate words.
        {"one\u00A0two\u2028three\u3000four", {"one", "two", "three", "four"}},
        // Zero-width space is not White_Space: it stays inside the word.
        {"a\u200Bb", {"a\u200Bb"}},
        // Only ASCII punctuation is trimmed.
        {"«Straße»", {"«Straße»"}},
        {"नमस्ते, दुनिया।", {"नमस्ते", "दुनिया।"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenize(c.text), c.words) << c.text;
    }
    // A word made only of punctuation gives no value rather than an empty string, so such pieces
    // leave no gaps in a token list. Apostrophes go at the edges but stay inside, as in "don't".
    EXPECT_EQ(tokenize_word("..."), std::nullopt);
    EXPECT_EQ(tokenize_word("'quoted'"), "quoted");
}

TEST(StopWords, AsciiCaseInsensitiveWholeWords) {
    EXPECT_EQ(STOP_WORDS.size(), 70u);
    EXPECT_EQ(STOP_WORDS.front(), "the");
    EXPECT_EQ(STOP_WORDS.back(), "not");
    EXPECT_TRUE(is_stop_word("The"));
    EXPECT_TRUE(is_stop_word("THEIR"));
    EXPECT_TRUE(is_stop_word("I"));
    EXPECT_FALSE(is_stop_word("thee"));
    EXPECT_FALSE(is_stop_word("th"));
    EXPECT_FALSE(is_stop_word(""));
    // Only ASCII letters fold: the Kelvin sign is not a "k".
    EXPECT_FALSE(is_stop_word("\u212Aelvin"));
}

TEST(PairsFromDiff, Cases) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        std::vector<CorrectionPair> pairs;
    };
    const std::vector<Case> cases = {
        {"same words, other punctuation and spacing", "hello, world.", "hello   world", {}},
        {"case-only edit", "i went to new york", "I went to New York", {}},
        {"both empty", "", "", {}},
        {"replacement in the middle",
         "please send the report to jon tomorrow morning at nine",
         "please send the report to John tomorrow morning at nine",
         {{"jon", "John", "send the report to John tomorrow morning at nine"}}},
        {"deletion", "i think um we should go", "i think we should go", {{"um", "", "i think we should go"}}},
        {"change at the start", "jon said hello to everyone here today",
         "John said hello to everyone here today", {{"jon", "John", "John said hello to everyone"}}},
        {"change at the end", "we met at the cafe with jon", "we met at the cafe with John",
         {{"jon", "John", "at the cafe with John"}}},
        {"two changes one word apart", "a b c d e", "a X c Y e", {{"b", "X", "a X c Y e"}, {"d", "Y", "a X c Y e"}}},
        {"adjacent changes make one pair", "the quick brown fox jumps", "the slow red fox jumps",
         {{"quick brown", "slow red", "the slow red fox jumps"}}},
        {"insertion", "call me later", "call me much later", {{"", "much", "call me much later"}}},
        {"everything deleted", "some words", "", {{"some words", "", ""}}},
        {"case-only run next to a real change", "Hello jon", "hello John", {{"Hello jon", "hello John", "hello John"}}},
        // Lower-casing is Unicode's: "STRASSE" and "straße" differ, "ÉMILE" and "émile" do not.
        {"Unicode case-only", "ÉMILE", "émile", {}},
        {"ß is not ss", "strasse", "straße", {{"strasse", "straße", "straße"}}},
        {"Devanagari", "मेरा नाम जॉन है", "मेरा नाम John है", {{"जॉन", "John", "मेरा नाम John है"}}},
    };
    for (const auto& c : cases) {
        // The context holds up to 4 words on each side of the change, taken from the new text and
        // cut off at its ends. An insertion has an empty wrong side and a deletion an empty right
        // side. A run that differs only in case gives no pair, unless it touches a real change and
        // is merged into it.
        EXPECT_EQ(pairs_from_diff(c.before, c.after, 4), c.pairs) << c.name;
    }
}

TEST(PairsFromDiff, ContextWidthCountsWordsOfTheNewText) {
    const auto pairs = pairs_from_diff("one two three four five six seven eight nine",
                                       "one two three four 5 six seven eight nine", 2);
    ASSERT_EQ(pairs.size(), 1u);
    // With a width of 2, the changed word at index 4 takes the words from index 2 to 6.
    EXPECT_EQ(pairs[0].context, "three four 5 six seven");
}

TEST(ProperNounCandidate, Table) {
    // The table pins several limits together: surrounding whitespace is ignored, inner spaces and
    // stop words disqualify, and length counts characters, not bytes. "ÀB" is three bytes but two
    // characters and is refused, while "ÀBC" passes. "Émile" shows that a capital outside ASCII is
    // not enough by itself.
    struct Case {
        std::string right;
        bool candidate;
    };
    const std::vector<Case> cases = {
        {"John", true},      {"McDonald", true}, {"iPhone", true},  {"  Kubernetes\u00A0", true},
        {"Al", false},       {"The", false},     {"THE", false},    {"new york", false},
        {"New York", false}, {"Émile", false},   {"john", false},   {"", false},
        {"İzmir", false},    {"ÀB", false},      {"ÀBC", true},     {"42nd", false},
    };
    for (const auto& c : cases) {
        // The additional parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        EXPECT_EQ((CorrectionPair{"x", c.right, ""}.is_proper_noun_candidate()), c.candidate) << c.right;
    }
}

}  // namespace
}  // namespace quorvel
