/*
 * Checks how learned corrections are applied to a dictated text, first by a literal whole-word
 * pass and then, if asked for, by a pass that matches words by sound. Tables of hand-made cases go
 * through run_cases, which holds both the real function and a plain reference rendering to the
 * same expected text. The context gate and the phonetic code are also tested on their own. At the
 * end, random texts and rows are run through both renderings, which have to agree without any
 * expected text being written down.
 */
#include "recorder/apply_corrections.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/replacements_reference.hpp"

namespace quorvel {
namespace {

// The defaults make a usable row: a count of 1 and no context to restrict it. A count of 0 takes a
// row out of use.
CorrectionRow row(std::string wrong, std::string right, std::int64_t count = 1,
                  std::optional<std::string> context = std::nullopt) {
    CorrectionRow r;
    r.wrong = std::move(wrong);
    r.right = std::move(right);
    r.count = count;
    r.context = std::move(context);
    return r;
}

struct Case {
    const char* name;
    std::vector<CorrectionRow> rows;
    std::string text;
    std::string expected;
};

void run_cases(const std::vector<Case>& cases, bool phonetic) {
    for (const auto& c : cases) {
        // EXPECT lets the remaining cases run after a mismatch, and the case's name tells which
        // row of the table failed.
        EXPECT_EQ(apply_replacements(c.text, c.rows, phonetic), c.expected) << c.name;
        // The plain rendering agrees on every hand-made case too.
        EXPECT_EQ(test::reference_apply_replacements(c.text, c.rows, phonetic), c.expected) << c.name << " (reference)";
    }
}

TEST(LiteralPass, WholeWordCaseInsensitive) {
    // ASCII letters, digits and '_' continue a word, while any non-ASCII letter ends it, so "écat"
    // becomes "édog" but "cat2" stays. Rows run in the given order over the result so far: "a b"
    // turns into "c" and then "d", but with the rows swapped the "c" appears too late to be
    // replaced. Rows with a count of 0 or an empty side do nothing.
    const std::vector<Case> cases = {
        {"every occurrence, right as stored", {row("teh", "the", 2)}, "Teh cat sat on teh mat", "the cat sat on the mat"},
        {"right keeps its own case", {row("jon", "John")}, "JON and jon", "John and John"},
        {"inside a word", {row("cat", "dog")}, "concatenate", "concatenate"},
        {"underscore continues a word", {row("cat", "dog")}, "cat_toy", "cat_toy"},
        {"digits continue a word", {row("cat", "dog")}, "cat2 2cat", "cat2 2cat"},
        {"punctuation is a boundary", {row("cat", "dog")}, "cat. (cat)", "dog. (dog)"},
        {"after a non-ASCII word", {row("cat", "dog")}, "café cat", "café dog"},
        {"non-ASCII letters are boundaries", {row("cat", "dog")}, "écat", "édog"},
        {"count 0", {row("cat", "dog", 0)}, "cat", "cat"},
        {"empty right", {row("um", "")}, "um yes", "um yes"},
        {"empty wrong", {row("", "x")}, "abc", "abc"},
        {"rows act on the growing result", {row("a b", "c"), row("c", "d")}, "a b", "d"},
        {"order matters", {row("c", "d"), row("a b", "c")}, "a b", "c"},
        {"no overlapping matches", {row("aa", "b")}, "aa aaa", "b aaa"},
        {"multi-word wrong", {row("new york", "New York")}, "i love new york.", "i love New York."},
        {"no rows", {}, "unchanged", "unchanged"},
        {"empty text", {row("a", "b")}, "", ""},
    };
    run_cases(cases, false);
}

TEST(LiteralPass, UnicodeThatBreaksByteOffsets) {
    // Lower-casing can change the length of a text, so an offset in one form does not fit the
    // other. In "İİ cat İ" the word starts at byte 5, but in the lowered text at byte 7, since
    // each "İ" grows from two bytes to three.
    const std::vector<Case> cases = {
        // "İ" lowers to "i" + U+0307: three bytes for two, and two characters for one.
        {"offsets after İ", {row("cat", "dog")}, "İİ cat İ", "İİ dog İ"},
        {"a match never ends inside İ", {row("i", "I")}, "İ am", "İ am"},
        {"İ matches its own lower case", {row("i̇", "I")}, "İ am", "I am"},
        {"wrong written with İ", {row("İstanbul", "Istanbul")}, "i̇stanbul İSTANBUL", "Istanbul Istanbul"},
        // The Kelvin sign lowers to an ASCII "k" but stays a boundary itself.
        {"Kelvin sign matches k", {row("kelvin", "Kelvin")}, "\u212Aelvin", "Kelvin"},
        {"Kelvin sign is a boundary", {row("cat", "dog")}, "\u212Acat", "\u212Adog"},
        {"ß lower-cases to itself", {row("straße", "Strasse")}, "STRAßE", "Strasse"},
        {"SS is not ß", {row("straße", "Strasse")}, "STRASSE", "STRASSE"},
        {"non-breaking space is not a space", {row("new york", "NY")}, "new\u00A0york new york", "new\u00A0york NY"},
        {"line separator is a boundary", {row("cat", "dog")}, "jon\u2028cat", "jon\u2028dog"},
        {"Devanagari", {row("जॉन", "John")}, "मेरा नाम जॉन है", "मेरा नाम John है"},
        // Final sigma: both sides lower character by character, so Σ matches σ.
        {"sigma", {row("ΟΔΟΣ", "οδός")}, "ΟΔΟΣ οδοσ", "οδός οδός"},
    };
    run_cases(cases, false);
}

TEST(LiteralPass, IllFormedBytesPassThrough) {
    // Bytes that are not UTF-8 are copied as they are, never cut or rewritten.
    const std::vector<CorrectionRow> rows = {row("cat", "dog"), row("jon", "John")};
    // \xC3 announces a second byte that never comes, and \xFF and \xFE occur nowhere in UTF-8. The
    // stray bytes also act as word boundaries, so "jon" right behind them is still replaced.
    EXPECT_EQ(apply_replacements("caf\xC3 cat \xFF\xFEjon", rows, true), "caf\xC3 dog \xFF\xFEJohn");
    // A three-byte character cut short after two bytes. "jahn" is not a literal match for either
    // row, so this takes the sound pass over ill-formed input.
    EXPECT_EQ(apply_replacements("\xE2\x82 jahn", rows, true), "\xE2\x82 John");
}

TEST(LiteralPass, ContextGate) {
    const std::optional<std::string> ctx = "send the report to John";
    // A row with a context applies only if the text contains one of the context's significant
    // words. "report" is found inside "reports", so the first case passes; "call jon" holds none
    // of them. A blank context counts as no context at all.
    const std::vector<Case> cases = {
        {"shares a significant word (as a substring)", {row("jon", "John", 1, ctx)}, "jon sent the reports",
         "John sent the reports"},
        {"shares none", {row("jon", "John", 1, ctx)}, "call jon", "call jon"},
        {"only stop words and short words", {row("jon", "John", 1, "the at big")}, "the at big jon", "the at big jon"},
        {"blank context applies", {row("jon", "John", 1, " \u00A0\n")}, "call jon", "call John"},
        // The gate looks at the text as the earlier rows left it.
        {"earlier row makes the context fit", {row("rpt", "report"), row("jon", "John", 1, ctx)}, "rpt jon",
         "report John"},
    };
    run_cases(cases, false);
}

TEST(ContextOkForRow, Table) {
    struct C {
        std::optional<std::string> context;
        std::string text;
        bool ok;
    };
    // A word of the context counts from four bytes on, not four characters: "abc" is too short,
    // "abé" is just long enough. Stop words are ignored in either case, punctuation is stripped,
    // and the comparison lowers letters without folding "ß" to "ss".
    const std::vector<C> cases = {
        {std::nullopt, "anything", true},
        {"", "anything", true},
        {"  \u2028 ", "anything", true},
        {"send the report to John", "jon sent the reports", true},
        {"send the report to John", "call jon", false},
        {"(Report!)", "THE REPORTS", true},
        {"the THE their", "the their", false},
        {"abc", "abc", false},              // 3 bytes
        {"abé", "xABÉx", true},            // 3 characters but 4 bytes
        {"Straße", "STRASSE", false},
        {"café", "CAFÉ au lait", true},
        {"नमस्ते", "नमस्ते दुनिया", true},
    };
    for (const auto& c : cases) {
        // The row's own words stay fixed, so the context and the text are all that vary.
        EXPECT_EQ(context_ok_for_row(c.text, row("x", "y", 1, c.context)), c.ok)
            << (c.context ? *c.context : "null") << " / " << c.text;
    }
}

TEST(PhoneticPass, SoundAlikeWords) {
    const std::optional<std::string> ctx = "send the report to John";
    // run_cases goes through apply_replacements, so the literal pass has already run on these
    // texts: it is what turns "जॉन" into "John" although Devanagari has no code. "jaan" sounds
    // like both "jon" and "jahn"; the higher count decides, and with equal counts the later row
    // does. A word that differs from the replacement only in case is left alone.
    const std::vector<Case> cases = {
        {"sounds like a learned word", {row("jon", "John")}, "i called jahn", "i called John"},
        {"quotes around the word stay", {row("jon", "John")}, "'jahn'", "'John'"},
        {"never only a case change", {row("jon", "John")}, "john JOHN", "john JOHN"},
        {"context rules it out", {row("jon", "John", 1, ctx)}, "i called jahn", "i called jahn"},
        {"context judged on the text", {row("jon", "John", 1, ctx)}, "jahn has the report", "John has the report"},
        {"highest count wins", {row("jon", "John", 2), row("jahn", "Jean", 1)}, "jaan", "John"},
        {"later row wins a tie", {row("jon", "John", 1), row("jahn", "Jean", 1)}, "jaan", "Jean"},
        {"one-letter words keep", {row("ay", "A.I.")}, "a cat, ai", "a cat, A.I."},
        {"multi-word rows take no part", {row("jon smith", "John Smith")}, "jahn smyth", "jahn smyth"},
        {"unusable rows take no part", {row("jon", "John", 0), row("jun", "")}, "jahn", "jahn"},
        {"numbers have no code", {row("fore", "four")}, "42 for", "42 four"},
        {"rock'n'roll is one word", {row("rocknroll", "Rock")}, "rock'n'roll", "Rock"},
        {"Devanagari has no code", {row("जॉन", "John")}, "जान जॉन", "जान John"},
        {"non-breaking space and line separator pass through", {row("jon", "John")}, "jahn\u00A0jahn\u2028jahn",
         "John\u00A0John\u2028John"},
        {"ß upper-cases to SS", {row("strasse", "Strasse")}, "straße", "Strasse"},
    };
    run_cases(cases, true);
}

TEST(PhoneticPass, FlagOffRunsOnlyTheLiteralPass) {
    const std::vector<CorrectionRow> rows = {row("jon", "John")};
    // "jon" is a literal match and changes with either setting; "jahn" only sounds alike and needs
    // the flag.
    EXPECT_EQ(apply_replacements("i called jahn and jon", rows, false), "i called jahn and John");
    EXPECT_EQ(apply_replacements("i called jahn and jon", rows, true), "i called John and John");
    // Called directly, the sound pass needs no flag and no literal pass before it.
    EXPECT_EQ(apply_phonetic_pass("jahn", rows), "John");
}

TEST(PhoneticCode, PerWordStep) {
    // Apostrophes at the ends do not affect the code, which is why a quoted word finds the same
    // row as a bare one.
    EXPECT_EQ(phonetic_code("jahn"), "JN");
    EXPECT_EQ(phonetic_code("jahn'"), "JN");
    EXPECT_EQ(phonetic_code("'jahn'"), "JN");
    // No code means the word can neither match nor be matched. It happens for a single byte and
    // for words without a letter from A to Z.
    EXPECT_EQ(phonetic_code("a"), std::nullopt);
    EXPECT_EQ(phonetic_code("é"), std::nullopt);  // two bytes, but no A–Z sound
    EXPECT_EQ(phonetic_code("42"), std::nullopt);
    EXPECT_EQ(phonetic_code("''"), std::nullopt);
}

// Random texts and rows built from pieces that trip up naive code; the
// indexed passes must agree with the plain rendering on all of them.
TEST(ApplyReplacements, AgreesWithPlainRenderingOnRandomInput) {
    const std::vector<std::string> words = {
        "jon", "John", "jahn", "JON", "teh", "the", "cat", "Cat", "dog", "cat_toy", "écat", "café", "İ", "i",
        "i̇", "İstanbul", "\u212A", "kelvin", "ß", "strasse", "STRASSE", "Straße", "नमस्ते", "जॉन", "report",
        "reports", "a", "I", "rock'n'roll", "'jahn'", "new", "york", "42", "smith", "Smyth", "ΟΔΟΣ", "σ", "x",
    };
    // The space is listed three times to make it the likeliest pick. The empty gap glues two
    // pieces together, which makes words that are not in the list.
    const std::vector<std::string> gaps = {" ", " ", " ", "  ", ", ", ". ", "\u00A0", "\u2028", "\n", "-", "_", "'", ""};
    // The fixed seed gives the same inputs on each run of the same build, so the round number in a
    // failure message leads back to the failing input.
    std::mt19937 rng(2024);
    const auto pick = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    // Joins n pieces, mostly by a plain space and one time in four by a random gap. n = 0 gives an
    // empty string, which is how empty texts and empty contexts get in.
    const auto phrase = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                s += (rng() % 4 == 0) ? pick(gaps) : " ";
            }
            s += pick(words);
        }
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string text = phrase(rng() % 14);
        std::vector<CorrectionRow> rows;
        // Every hundredth round, 30 of the 3000, uses 300 rows so that many of them compete for
        // the same words; the others have 0 to 9.
        const std::size_t n_rows = round % 100 == 0 ? 300 : rng() % 10;
        for (std::size_t r = 0; r < n_rows; ++r) {
            std::optional<std::string> context;
            if (rng() % 3 == 0) {
                context = phrase(rng() % 5);
            }
            // One or two words to look for, an empty replacement one time in eight, and a count
            // from 0 to 3, so unusable rows are mixed in with the usable ones.
            rows.push_back(row(phrase(1 + rng() % 2), rng() % 8 == 0 ? "" : pick(words),
                               static_cast<std::int64_t>(rng() % 4), context));
        }
        const bool phonetic = rng() % 2 == 0;
        // ASSERT stops at the first disagreement, so one fault does not print thousands of texts.
        ASSERT_EQ(apply_replacements(text, rows, phonetic), test::reference_apply_replacements(text, rows, phonetic))
            << "round " << round << " text «" << text << "»";
        // Run on the untouched text in every round, whatever the flag: the call above reaches the
        // sound pass in about half of the rounds, and then only with what the literal pass has
        // left.
        ASSERT_EQ(apply_phonetic_pass(text, rows), test::reference_phonetic_pass(text, rows))
            << "round " << round << " text «" << text << "»";
    }
}

}  // namespace
}  // namespace quorvel
