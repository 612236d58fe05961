/*
 * These tests pin down how dictated text is cleaned up after the mode and letter case have been
 * read from a profile's texts. Plain mode takes Markdown signs out of the text, code mode joins
 * the words into one identifier, and the other two modes hand the text back as it was. The tables
 * pair an input with the exact output, down to the spaces, so a change in any rule shows up as a
 * failing row. The two building blocks, splitting into words and removing paired markers, are also
 * tested on their own.
 */
#include "cleanup/postprocess.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvel::cleanup::code_case_from_profile;
using quorvel::cleanup::CodeCase;
using quorvel::cleanup::postprocess_mode_from_profile;
using quorvel::cleanup::PostprocessMode;
namespace postprocess = quorvel::cleanup::postprocess;

TEST(Postprocess, ModeAndCaseFromProfileTexts) {
    EXPECT_EQ(postprocess_mode_from_profile("plain"), PostprocessMode::Plain);
    EXPECT_EQ(postprocess_mode_from_profile("markdown"), PostprocessMode::Markdown);
    EXPECT_EQ(postprocess_mode_from_profile("code"), PostprocessMode::Code);
    // The match is exact: a capital letter or a trailing space is enough to miss. An unknown text
    // falls back to Default instead of failing, and "snake" is unknown here because it names a
    // letter case, not a mode.
    for (const std::string_view other : {"default", "", "Plain", "code ", "CODE", "snake"}) {
        EXPECT_EQ(postprocess_mode_from_profile(other), PostprocessMode::Default) << other;
    }
    EXPECT_EQ(code_case_from_profile("camel"), CodeCase::Camel);
    EXPECT_EQ(code_case_from_profile("kebab"), CodeCase::Kebab);
    // Snake is the fallback for unknown texts, so "snake" gets the same answer as "kebab-case" or
    // an empty text.
    for (const std::string_view other : {"snake", "", "Camel", "kebab-case", "plain"}) {
        EXPECT_EQ(code_case_from_profile(other), CodeCase::Snake) << other;
    }
}

// Both views point at string literals, which live as long as the program, so the rows may be
// copied into a vector freely.
struct Case {
    std::string_view in;
    std::string_view out;
};

TEST(Postprocess, DefaultAndMarkdownLeaveTextAlone) {
    // The input has markup that Plain would strip and spaces that Code would join, so slipping
    // into either style changes the result.
    for (const auto mode : {PostprocessMode::Default, PostprocessMode::Markdown}) {
        for (const bool flag : {false, true}) {
            EXPECT_EQ(postprocess::apply("**bold**\n## Title", mode, flag, CodeCase::Camel), "**bold**\n## Title");
        }
    }
}

TEST(Postprocess, PlainTable) {
    // Markers go in pairs: "2 * 3 * 4" loses both stars but keeps the spaces around them, while
    // the single star in "a * b" stays. A link runs from the first '[' to the "](" after it, so
    // "[a] b [c](d)" leaves "a] b [c". Line prefixes can be stacked, as in "# - item". A bullet or
    // number needs a space after it, which saves "-item" and "1.5 litres", but '#' does not. Blank
    // lines are dropped at the start and kept at the end.
    const std::vector<Case> cases = {
        {"## Title", "Title"},
        {"- item", "item"},
        {"* item", "item"},
        {"12. item", "item"},
        {"1.5 litres", "1.5 litres"},
        {"  > quoted", "quoted"},
        {"#hashtag", "hashtag"},
        {"# - item", "item"},
        {"- > quoted", "quoted"},
        {"-item", "-item"},
        {"**bold** and *it*", "bold and it"},
        {"run `make` now", "run make now"},
        {"a * b", "a * b"},
        {"2 * 3 * 4", "2  3  4"},
        {"a ** b", "a  b"},
        {"snake_case_name", "snakecasename"},
        {"a_b", "a_b"},
        {"__init__", "init"},
        {"see [docs](target) now", "see docs now"},
        {"[a] b [c](d)", "a] b [c"},
        {"[no link", "[no link"},
        {"[a](b", "[a](b"},
        {"x [a](b) [c](d)", "x a c"},
        {"\n\nText\n\nMore", "Text\n\nMore"},
        {"Text\n\n", "Text\n\n"},
        {"- one\n- two\n3. three", "one\ntwo\nthree"},
        {"a\r\n- b", "a\r\nb"},
        {"", ""},
        {"caf\u00E9 \u2014 ok", "caf\u00E9 \u2014 ok"},
        // Markup signs are ASCII: other spaces and digits do not count.
        {"\u00A0# Title", "\u00A0# Title"},
        {"\u3000- item", "\u3000- item"},
        {"\u0967. item", "\u0967. item"},
        {"-\u00A0item", "-\u00A0item"},
        {"\u2028- item", "\u2028- item"},
        {"**Stra\u00DFe** [\u0926\u0941\u0928\u093F\u092F\u093E](x)", "Stra\u00DFe \u0926\u0941\u0928\u093F\u092F\u093E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(postprocess::apply(c.in, PostprocessMode::Plain, false, CodeCase::Snake), c.out) << c.in;
        // The code-mode flag means nothing outside the code style.
        EXPECT_EQ(postprocess::apply(c.in, PostprocessMode::Plain, true, CodeCase::Snake), c.out) << c.in;
    }
}

// Lines full of brackets: one unmatched '[' means no later one can open a
// link, and a link found after many brackets still takes the first '[' as
// its start. A 64 KiB line of "[]" used to take seconds here.
TEST(Postprocess, PlainLinksInBracketHeavyLines) {
    // The loop builds 65536 characters without a single "](", so no link can be found and the text
    // must come back unchanged.
    std::string brackets;
    for (int k = 0; k < 32 * 1024; ++k) {
        brackets += "[]";
    }
    EXPECT_EQ(postprocess::apply(brackets, PostprocessMode::Plain, false, CodeCase::Snake), brackets);

    // In "[][](x)" the label starts after the first '[' and ends at the "](", which leaves "][". A
    // target ends at the first ')', so in "[x](y [z](w)" it swallows the second link. Without a
    // closing ')' the brackets stay, as in the tail of the third row.
    const std::vector<Case> cases = {
        {"[][](x)", "]["},
        {"[a [b](c) [d", "a [b [d"},
        {"[a](b) [c [d](e", "a [c [d](e"},
        {"[a](b)[c](d)", "ac"},
        {"[x](y [z](w)", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(postprocess::apply(c.in, PostprocessMode::Plain, false, CodeCase::Snake), c.out) << c.in;
    }
}

struct CodeCaseRow {
    std::string_view in;
    std::string_view snake;
    std::string_view camel;
    std::string_view kebab;
};

TEST(Postprocess, CodeTable) {
    // Runs of other characters count as one separator, and separators at either end add nothing,
    // so "  user--ID  " gives two words. Camel case keeps the first word in lower case and
    // capitalises the start of the later ones, which turns "ID" into "Id". Input without a letter
    // or digit gives an empty text.
    const std::vector<CodeCaseRow> rows = {
        {"Get user name.", "get_user_name", "getUserName", "get-user-name"},
        {"hello, world!", "hello_world", "helloWorld", "hello-world"},
        {"!!!", "", "", ""},
        {"", "", "", ""},
        {"\u00DCn\u00EFcode 2 names", "\u00FCn\u00EFcode_2_names", "\u00FCn\u00EFcode2Names", "\u00FCn\u00EFcode-2-names"},
        {"HTTP server", "http_server", "httpServer", "http-server"},
        {"  user--ID  ", "user_id", "userId", "user-id"},
        // Non-breaking space and line separator split words like any other
        // character that is not a letter or digit.
        {"user\u00A0name\u2028id", "user_name_id", "userNameId", "user-name-id"},
        // Full case mappings: 'ß' upper-cases to "SS", 'İ' lower-cases to
        // 'i' plus a combining dot.
        {"get \u00DFig", "get_\u00DFig", "getSSig", "get-\u00DFig"},
        {"Stra\u00DFe", "stra\u00DFe", "stra\u00DFe", "stra\u00DFe"},
        {"\u0130D card", "i\u0307d_card", "i\u0307dCard", "i\u0307d-card"},
        {"card \u0130D", "card_i\u0307d", "cardI\u0307d", "card-i\u0307d"},
        // Caseless scripts and their digits.
        {"hello \u0926\u0941\u0928\u093F\u092F\u093E", "hello_\u0926\u0941\u0928\u093F\u092F\u093E",
         "hello\u0926\u0941\u0928\u093F\u092F\u093E", "hello-\u0926\u0941\u0928\u093F\u092F\u093E"},
        {"\u092A\u0947\u091C \u0968", "\u092A\u0947\u091C_\u0968", "\u092A\u0947\u091C\u0968", "\u092A\u0947\u091C-\u0968"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(postprocess::apply(r.in, PostprocessMode::Code, true, CodeCase::Snake), r.snake) << r.in;
        EXPECT_EQ(postprocess::apply(r.in, PostprocessMode::Code, true, CodeCase::Camel), r.camel) << r.in;
        EXPECT_EQ(postprocess::apply(r.in, PostprocessMode::Code, true, CodeCase::Kebab), r.kebab) << r.in;
        // Without the code-mode command the code style changes nothing.
        EXPECT_EQ(postprocess::apply(r.in, PostprocessMode::Code, false, CodeCase::Camel), r.in) << r.in;
    }
}

TEST(Postprocess, CodeWords) {
    // The words come back already in lower case, so joining them only has to add separators or
    // capitals.
    EXPECT_EQ(postprocess::code_words("Get user-NAME."), (std::vector<std::string>{"get", "user", "name"}));
    // Separators alone give an empty list, not a list holding an empty word.
    EXPECT_TRUE(postprocess::code_words(" .,!\u00A0").empty());
    // The one-half sign is a number character but not a decimal digit, and it still counts as part
    // of a word.
    EXPECT_EQ(postprocess::code_words("\u00BD cup"), (std::vector<std::string>{"\u00BD", "cup"}));
}

TEST(Postprocess, StripPaired) {
    struct Row {
        std::string_view text;
        std::string_view marker;
        std::string_view out;
    };
    // Markers are paired from left to right without overlapping, and an odd one at the end stays.
    // "**bold**" with the marker "*" has four markers, so two neighbouring pairs vanish. "***"
    // holds just one whole "**" and is left alone, while "****" holds a pair with nothing between.
    const std::vector<Row> rows = {
        {"a *b* c", "*", "a b c"},
        {"*a", "*", "*a"},
        {"*a* *b", "*", "a *b"},
        {"*a* *b* *c", "*", "a b *c"},
        {"**bold**", "*", "bold"},
        {"**bold**", "**", "bold"},
        {"a**b", "**", "a**b"},
        {"***", "**", "***"},
        {"****", "**", ""},
        {"`\u00DF`", "`", "\u00DF"},
        {"plain", "*", "plain"},
        {"", "*", ""},
        // An empty marker would never advance; it changes nothing.
        {"a*b*", "", "a*b*"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(postprocess::strip_paired(r.text, r.marker), r.out) << r.text << " / " << r.marker;
    }
}

}  // namespace
