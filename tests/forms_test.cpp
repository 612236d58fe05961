#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/classify.hpp"
#include "forms/detect.hpp"
#include "forms/format.hpp"
#include "forms/forms.hpp"

namespace {

using quorvel::forms::classify;
using quorvel::forms::FieldHint;
using quorvel::forms::FieldKind;
using quorvel::forms::format;

FieldHint hint_of(const std::string& label) {
    FieldHint h;
    h.text_1 = label;
    return h;
}

TEST(FieldHintHaystack, LowerCasesAndJoinsAllButTheFourthText) {
    FieldHint h{"Given NAME", "", "STRAßE", "Phone", "İD", false};
    EXPECT_EQ(h.haystack(), "given name  straße i\u0307d");
}

TEST(Classify, KeywordsInOrder) {
    struct Case {
        const char* label;
        FieldKind kind;
    };
    const std::vector<Case> cases = {
        {"Card Number", FieldKind::CreditCard},
        {"cc-number", FieldKind::CreditCard},
        {"ZIP / Postal code", FieldKind::Zip},
        {"Mobile number", FieldKind::Phone},
        {"Your mobile", FieldKind::Phone},
        // The spaces that join the texts count: a lone "mobile" is followed by one.
        {"mobile", FieldKind::Phone},
        {"hotel name", FieldKind::Phone},
        {"E-Mail address", FieldKind::Email},
        {"Homepage", FieldKind::Url},
        {"read more link", FieldKind::Url},
        {"last update", FieldKind::Date},
        {"Date of birth", FieldKind::Date},
        {"message", FieldKind::Number},
        {"language", FieldKind::Number},
        {"order number", FieldKind::Number},
        {"account_number", FieldKind::Number},
        {"numbers", FieldKind::None},
        {"first name", FieldKind::None},
        {"", FieldKind::None},
        // Lower-case forms are ICU's full mapping with the root locale:
        // "TELEFON" finds "tel", but 'İ' becomes "i̇" and breaks "e-mail".
        {"TELEFON", FieldKind::Phone},
        {"E-MAİL", FieldKind::None},
        // The whole-word test cuts at every non-alphanumeric character.
        {"card\u00A0number", FieldKind::Number},
        {"नंबर number", FieldKind::Number},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(hint_of(c.label)), c.kind) << c.label;
    }
}

TEST(Classify, ReadsTextsOneTwoThreeAndFiveButNotFour) {
    FieldHint h;
    h.text_4 = "email";
    EXPECT_EQ(classify(h), FieldKind::None);
    h.text_5 = "email";
    EXPECT_EQ(classify(h), FieldKind::Email);
    h.text_2 = "phone";
    EXPECT_EQ(classify(h), FieldKind::Phone);
    // A keyword may span two texts through the joining space.
    FieldHint split{"e", "mail", "", "", "", false};
    EXPECT_EQ(classify(split), FieldKind::Email);
}

TEST(Classify, PasswordFieldIsNeverFormatted) {
    FieldHint h = hint_of("email");
    h.is_password = true;
    EXPECT_EQ(classify(h), FieldKind::None);
}

TEST(WordMatch, WholeRunsOfAlphanumerics) {
    EXPECT_TRUE(quorvel::forms::word_match("number"));
    EXPECT_TRUE(quorvel::forms::word_match("phone-number:"));
    EXPECT_TRUE(quorvel::forms::word_match("a\u2028number"));
    EXPECT_FALSE(quorvel::forms::word_match("numbers"));
    EXPECT_FALSE(quorvel::forms::word_match("renumber"));
    // Devanagari digits are numeric, so they extend the run.
    EXPECT_FALSE(quorvel::forms::word_match("number\u0968"));
    EXPECT_FALSE(quorvel::forms::word_match("numbér"));
    EXPECT_FALSE(quorvel::forms::word_match(""));
}

TEST(IsBrowser, ExactKeysOnly) {
    EXPECT_TRUE(quorvel::forms::is_browser("chrome"));
    EXPECT_TRUE(quorvel::forms::is_browser("com.google.chrome"));
    EXPECT_TRUE(quorvel::forms::is_browser("company.thebrowser.browser"));
    EXPECT_FALSE(quorvel::forms::is_browser("Chrome"));
    EXPECT_FALSE(quorvel::forms::is_browser("safari"));
    EXPECT_FALSE(quorvel::forms::is_browser("chrome "));
    EXPECT_FALSE(quorvel::forms::is_browser(""));
}

TEST(FieldKindName, NamesForTheLog) {
    EXPECT_EQ(quorvel::forms::field_kind_name(FieldKind::Email), "email");
    EXPECT_EQ(quorvel::forms::field_kind_name(FieldKind::CreditCard), "credit-card");
    EXPECT_EQ(quorvel::forms::field_kind_name(FieldKind::Zip), "zip");
    EXPECT_EQ(quorvel::forms::field_kind_name(FieldKind::None), "");
}

TEST(SpelledToDigits, WordByWord) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"call five five five", "call 5 5 5"},
        {"(Five),", "5"},
        {"twenty one", "20 1"},
        {"one hundred", "1 100"},
        {"Oh THOUSAND", "0 1000"},
        {"fivefold five-ish", "fivefold five-ish"},
        {"five\u00A0six\u2028seven", "5 6 7"},
        {"  spaced   out  ", "spaced out"},
        {"fünf पाँच", "fünf पाँच"},
        {"«five»", "5"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(quorvel::forms::spelled_to_digits(in), out) << in;
    }
}

TEST(ReplaceSymbolWords, PatternsInOrderWithTheirSpaces) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"first underscore name", "first_name"},
        {"docs slash page", "docs/page"},
        {"john at example dot com", "john@example.com"},
        {"at home", "@home"},
        {"me at-home", "me@home"},
        {"a dot dot b", "a.dot b"},
        {"a dot b dot c dot d", "a.b.c.d"},
        {"x hyphen y dash z colon w", "x-y-z:w"},
        {"dotty at", "dotty@"},
        // Only plain spaces surround a pattern.
        {"x\u00A0dot\u00A0y", "x\u00A0dot\u00A0y"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(quorvel::forms::replace_symbol_words(in), out) << in;
    }
}

TEST(CharacterFilters, KeepWhatTheySay) {
    EXPECT_EQ(quorvel::forms::digits_only("a1b2 ३ ３"), "12");
    EXPECT_EQ(quorvel::forms::digits_and_first_point("1.2.3"), "1.23");
    EXPECT_EQ(quorvel::forms::strip_whitespace("a b\u00A0c\u2028d\te\u200Bf"), "abcde\u200Bf");
}

struct FormatCase {
    FieldKind kind;
    const char* input;
    const char* expected;
};

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, ShapesTheText) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(format(c.kind, c.input), c.expected)
        << quorvel::forms::field_kind_name(c.kind) << ": " << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Phone, Format,
    testing::Values(FormatCase{FieldKind::Phone, "five five five one two three four five six seven", "555-123-4567"},
                    FormatCase{FieldKind::Phone, "+1 (555) 123-4567", "1-555-123-4567"},
                    FormatCase{FieldKind::Phone, "2 555 123 4567", "25551234567"},
                    FormatCase{FieldKind::Phone, "555 1234", "5551234"},
                    FormatCase{FieldKind::Phone, "call me later", "call me later"},
                    FormatCase{FieldKind::Phone, "\u00A0five\u2028five five one two three four five six seven ",
                               "555-123-4567"}));

INSTANTIATE_TEST_SUITE_P(
    EmailAndUrl, Format,
    testing::Values(FormatCase{FieldKind::Email, "First Underscore Name", "first_name"},
                    FormatCase{FieldKind::Email, "John at Example dot com.", "john@example.com"},
                    FormatCase{FieldKind::Email, "x dot y.", "x.y"},
                    FormatCase{FieldKind::Email, "a dot dot b", "a.dotb"},
                    FormatCase{FieldKind::Email, "STRAßE at example dot de", "straße@example.de"},
                    FormatCase{FieldKind::Email, "ann\u00A0lee at x dot io", "annlee@x.io"},
                    FormatCase{FieldKind::Email, "...", "..."},
                    FormatCase{FieldKind::Url, "docs slash page", "docs/page"},
                    FormatCase{FieldKind::Url, "Example dot com slash İ", "example.com/i\u0307"}));

INSTANTIATE_TEST_SUITE_P(
    Date, Format,
    testing::Values(FormatCase{FieldKind::Date, "03/04/2025", "2025-03-04"},
                    FormatCase{FieldKind::Date, "25/12/2025", "2025-12-25"},
                    FormatCase{FieldKind::Date, "March 4, 2025.", "2025-03-04"},
                    FormatCase{FieldKind::Date, "4 March 2025!", "2025-03-04"},
                    FormatCase{FieldKind::Date, "29 February 2024", "2024-02-29"},
                    FormatCase{FieldKind::Date, "29 February 2023.", "29 February 2023"},
                    FormatCase{FieldKind::Date, "31/02/2025", "31/02/2025"},
                    FormatCase{FieldKind::Date, "March\u00A04, 2025", "2025-03-04"},
                    FormatCase{FieldKind::Date, "next friday", "next friday"},
                    FormatCase{FieldKind::Date, "?!", "?!"}));

INSTANTIATE_TEST_SUITE_P(
    Number, Format,
    testing::Values(FormatCase{FieldKind::Number, "three point five", "3.5"},
                    FormatCase{FieldKind::Number, "point five", ".5"},
                    FormatCase{FieldKind::Number, "Three POINT five.", "3.5"},
                    FormatCase{FieldKind::Number, "pointy five", "5"},
                    FormatCase{FieldKind::Number, "-5", "-5"},
                    FormatCase{FieldKind::Number, "-.5", "-.5"},
                    FormatCase{FieldKind::Number, "about -12.5 units", "-12.5"},
                    FormatCase{FieldKind::Number, "- 5", "5"},
                    FormatCase{FieldKind::Number, "3-5", "35"},
                    FormatCase{FieldKind::Number, "1,234.50", "1234.50"},
                    FormatCase{FieldKind::Number, "1.2.3", "1.23"},
                    FormatCase{FieldKind::Number, "none", "none"},
                    FormatCase{FieldKind::Number, "-", "-"},
                    FormatCase{FieldKind::Number, "\u096B", "\u096B"}));

INSTANTIATE_TEST_SUITE_P(
    ZipAndCard, Format,
    testing::Values(FormatCase{FieldKind::Zip, "nine oh two one oh", "90210"},
                    FormatCase{FieldKind::Zip, "12345-6789", "12345"},
                    FormatCase{FieldKind::Zip, "123", "123"},
                    FormatCase{FieldKind::CreditCard, "4111111111111111", "4111 1111 1111 1111"},
                    FormatCase{FieldKind::CreditCard,
                               "four one one one one one one one one one one one one one one one",
                               "4111 1111 1111 1111"},
                    FormatCase{FieldKind::CreditCard, "3782-822463-10005", "3782 8224 6310 005"},
                    FormatCase{FieldKind::None, "  Keep  As Is.\u2028", "Keep  As Is."}));

TEST(FormatEdges, WhitespaceOnlyGivesTheEmptyTextForEveryKind) {
    for (FieldKind k : {FieldKind::Email, FieldKind::Phone, FieldKind::Url, FieldKind::Date, FieldKind::Number,
                        FieldKind::Zip, FieldKind::CreditCard, FieldKind::None}) {
        EXPECT_EQ(format(k, " \t\u00A0\u2028\n"), "") << quorvel::forms::field_kind_name(k);
        EXPECT_EQ(format(k, ""), "");
    }
}

}  // namespace
