/*
 * Pins the exact output of three text functions: cleanup_text for spacing, capitals and the
 * closing period, collapse_repeats for doubled words, and scrub_hallucinations for stock phrases.
 * Most cases are input and output pairs in tables, which a loop passes to the function under test.
 * The three are tested separately and not as a chain, so a row shows the effect of one function
 * alone. The last test calls the scrubber from several threads and checks that they share one
 * matcher.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cleanup/scrub.hpp"
#include "cleanup/text.hpp"
#include "util/text.hpp"

namespace {

using quorvel::cleanup::cleanup_text;
using quorvel::cleanup::collapse_repeats;
using quorvel::cleanup::scrub_hallucinations;

// The views point into string literals, which live for the whole program, so the tables can hold
// them without copying. A literal with an embedded zero byte would be cut short there.
struct Case {
    std::string_view in;
    std::string_view out;
};

TEST(CleanupText, Table) {
    // A pending capital skips digits and punctuation and goes to the next letter: "3 apples"
    // becomes "3 Apples.". A letter without case uses it up, so "ok" after the danda stays lower.
    // A period is added unless the text already ends in '.', '!' or '?', hence "Ok,.", while blank
    // input stays empty and gets none.
    const std::vector<Case> cases = {
        {"hello world", "Hello world."},
        {"  what   time\nis it?  ", "What time is it?"},
        {" \n\t\r\n ", ""},
        {"", ""},
        {"3 apples", "3 Apples."},
        {"wait... what", "Wait... What."},
        // A '.', '!' or '?' ends a sentence only before whitespace or the end
        // of the text, closing quotes or brackets allowed between: inside an
        // address, a file name, a number or a word it raises nothing.
        {"version 2.0 is out", "Version 2.0 is out."},
        {"write to ada@example.com today", "Write to ada@example.com today."},
        {"the file is report.pdf and the site is example.org",
         "The file is report.pdf and the site is example.org."},
        {"version 2.5 is out. it costs 3.99 dollars", "Version 2.5 is out. It costs 3.99 dollars."},
        {"wait...what", "Wait...what."},
        {"yes?!no", "Yes?!no."},
        {"she said \"go.\" then left", "She said \"go.\" Then left."},
        {"(it works!) sure", "(It works!) Sure."},
        {"done.) [next]. ok", "Done.) [Next]. Ok."},
        {"\u201Cstop.\u201D now", "\u201CStop.\u201D Now."},
        {"end.\u00BB weiter", "End.\u00BB Weiter."},
        {"really?\" 3 cats", "Really?\" 3 Cats."},
        {"at 9.30 am. 10 men", "At 9.30 am. 10 Men."},
        {"ends with a dot.", "Ends with a dot."},
        {"node.js", "Node.js."},
        {"ok,", "Ok,."},
        {"\u00BFqu\u00E9 tal?", "\u00BFQu\u00E9 tal?"},
        {"\u00E9clair", "\u00C9clair."},
        {"done! next? yes", "Done! Next? Yes."},
        {"\"quoted\" (text). [more]", "\"Quoted\" (text). [More]."},
        // Nothing is ever lowered.
        {"NASA said. iPhone", "NASA said. IPhone."},
        // Unicode whitespace: trimmed at the ends, one space inside.
        {"\u00A0hello\u00A0\u00A0world\u2028", "Hello world."},
        {"one.\u2028two\u2029three\u0085four", "One. Two three four."},
        {"\u00A0\u2028\u3000", ""},
        // A vertical tab is whitespace here too.
        {"a\vb", "A b."},
        // Full upper-case mapping with the root locale.
        {"\u00DFig deal", "SSig deal."},
        {"\uFB01ne", "FIne."},
        {"istanbul", "Istanbul."},
        {"\u01C6emal", "\u01C4emal."},
        // Scripts without case: only the closing period is added, and the
        // danda is not a sentence end.
        {"\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E",
         "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E."},
        {"\u0939\u093E\u0901\u0964 ok", "\u0939\u093E\u0901\u0964 ok."},
        {"\u0939\u093E\u0901. ok", "\u0939\u093E\u0901. Ok."},
    };
    for (const auto& c : cases) {
        // A mismatch does not stop the loop, so one run reports all failing rows, and the printed
        // input tells which they are.
        EXPECT_EQ(cleanup_text(c.in), c.out) << "input: " << c.in;
    }
}

TEST(CleanupText, IllFormedBytesPassThrough) {
    // The byte 0xFF never occurs in valid UTF-8. The space after it also ends the hex escape,
    // which would otherwise swallow a following "c" as another digit.
    const std::string in = "ab\xFF cd";
    EXPECT_EQ(cleanup_text(in), "Ab\xFF cd.");
}

TEST(CollapseRepeats, Table) {
    // A word equal to the one before it, ignoring case, is dropped together with the whitespace in
    // front of it; the first spelling and later spacing stay. So "a a  " gives "a  ". Punctuation
    // is part of the word: "no, no" differs and stays, while "no, no, yes" loses one "no,". Single
    // words are compared, so "a b a b" is unchanged.
    const std::vector<Case> cases = {
        {"", ""},
        {"the the cat", "the cat"},
        {"I I I think", "I think"},
        {"The the end", "The end"},
        {"no, no", "no, no"},
        {"no, no, yes", "no, yes"},
        {"  a  b  ", "  a  b  "},
        {"  so so", "  so"},
        {"a a  ", "a  "},
        {"x\tx\fx y", "x y"},
        {"a b a b", "a b a b"},
        // A line feed starts afresh and is never dropped.
        {"Hello\nhello there", "Hello\nhello there"},
        {"a a\nb", "a\nb"},
        {"go go \n go go", "go \n go"},
        {"word word\r\nword", "word\r\nword"},
        {"end\n\nend", "end\n\nend"},
        // A carriage return alone is not a line break.
        {"yes\ryes", "yes"},
        // Digits and spelled digits are never dropped.
        {"call 555 555 1234", "call 555 555 1234"},
        {"five five five", "five five five"},
        {"Five five", "Five five"},
        {"oh oh seven", "oh oh seven"},
        {"ZERO zero", "ZERO zero"},
        {"five, five, five", "five, five, five"},
        {"one. One.", "one. One."},
        {"4th 4th", "4th 4th"},
        {"\u0665 \u0665", "\u0665 \u0665"},                           // Arabic-Indic five
        {"\u096B\u096B\u096B \u096B\u096B\u096B", "\u096B\u096B\u096B \u096B\u096B\u096B"},  // Devanagari digits
        {"\uFF15 \uFF15", "\uFF15 \uFF15"},                           // fullwidth five
        {"fives fives", "fives"},
        {"none none", "none"},
        // Only ASCII whitespace separates words.
        {"the\u00A0the", "the\u00A0the"},
        {"the the\u00A0cat", "the the\u00A0cat"},
        {"the\u00A0cat the\u00A0cat", "the\u00A0cat"},
        {"go\u2028go", "go\u2028go"},
        {"ok ok\u2028", "ok ok\u2028"},
        {"a\va", "a\va"},
        // Full lower-case mapping with the root locale.
        {"Stra\u00DFe STRASSE", "Stra\u00DFe STRASSE"},
        {"STRASSE strasse", "STRASSE"},
        {"\u00DF \u1E9E", "\u00DF"},
        {"\u0130stanbul istanbul", "\u0130stanbul istanbul"},
        {"\u0130stanbul i\u0307stanbul", "\u0130stanbul"},
        {"\u00C9T\u00C9 \u00E9t\u00E9", "\u00C9T\u00C9"},
        {"\u0928\u092E\u0938\u094D\u0924\u0947 \u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E",
         "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapse_repeats(c.in), c.out) << "input: " << c.in;
    }
}

TEST(ScrubHallucinations, Table) {
    // A phrase goes when it ends a line, and a line left with nothing goes too, along with its
    // break. Text after the phrase protects it, as in "Thank you. Let's go". One phrase is taken
    // per line: "Thanks. Thanks." keeps the first. CRLF becomes LF, and a final line feed survives
    // even if its line does not, so "Thanks.\n" gives "\n".
    const std::vector<Case> cases = {
        {"", ""},
        {"Thank you.", ""},
        {"thanks for watching!", ""},
        {"[MUSIC]", ""},
        {"line\n[MUSIC]\nmore", "line\nmore"},
        {"Great talk. Thanks for watching!", "Great talk."},
        {"I said thank you.", "I said"},
        {"Thanks. Thanks.", "Thanks."},
        {"Thank you. Let's go", "Thank you. Let's go"},
        {"line one\nThank you.\nline two", "line one\nline two"},
        {"a\r\nb", "a\nb"},
        {"\u266A la la \u266A", "\u266A la la"},
        {"Thanks.\n", "\n"},
        {"\n", "\n"},
        {"ok\r\nThank you.\r\n", "ok\n"},
        {"Thank you for watching.", ""},
        {"Thank you!", "Thank you!"},
        {"I love music (MUSIC)", "I love music"},
        {"Great talk.Thanks.", "Great talk."},
        // Blank lines are kept exactly; trailing spaces and tabs of the
        // whole result go.
        {"a\n  \nb", "a\n  \nb"},
        {"Hello world.  \t", "Hello world."},
        {"a\n \t", "a\n"},
        {"a \nb", "a \nb"},
        {"  Thanks.  ", ""},
        {"  ok Thanks.  ", "  ok"},
        // Unicode whitespace is trimmed around a line.
        {"Thank you.\u00A0", ""},
        {"\u2028Thanks.", ""},
        {"Good\u2028Thanks.", "Good"},
        {"Good\u00A0Thank you.\u3000", "Good"},
        // Only ASCII letters ignore case.
        {"Thank\u017F.", "Thank\u017F."},
        {"Than\u212A you.", "Than\u212A you."},
        {"\u0927\u0928\u094D\u092F\u0935\u093E\u0926 Thank you.", "\u0927\u0928\u094D\u092F\u0935\u093E\u0926"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrub_hallucinations(c.in), c.out) << "input: " << c.in;
    }
}

// Walks the phrase list itself, so a phrase added there is covered without touching this test. It
// is tried alone, in capitals, on a line of its own and at the end of a sentence.
TEST(ScrubHallucinations, EveryPhraseIsScrubbed) {
    for (const std::string_view phrase : quorvel::cleanup::HALLUCINATION_PHRASES) {
        const std::string p(phrase);
        std::string upper;
        for (const char c : p) {
            // Raises ASCII letters alone, matching the case the scrubber ignores. Bytes of
            // multi-byte characters are copied as they are, so the text stays valid UTF-8.
            upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
        }
        EXPECT_EQ(scrub_hallucinations(p), "") << p;
        EXPECT_EQ(scrub_hallucinations(upper), "") << upper;
        // The padded phrase line must vanish with one line break, leaving no blank line between
        // its neighbours.
        EXPECT_EQ(scrub_hallucinations("before\n " + p + " \nafter"), "before\nafter") << p;
        EXPECT_EQ(scrub_hallucinations("Said " + p), "Said") << p;
    }
}

TEST(ScrubHallucinations, MatcherIsBuiltOnceAcrossThreads) {
    // Both vectors get their full size before the threads start. A thread writes just its own
    // element, so no lock is needed, but growing either vector meanwhile would move the elements
    // under the writers.
    std::vector<const void*> seen(8);
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        // k is captured by value because the loop changes it while the threads run; by reference,
        // two threads could write the same element.
        threads.emplace_back([&, k] {
            seen[k] = &quorvel::cleanup::hallucination_ac();
            results[k] = scrub_hallucinations("so long. Thanks for watching!");
        });
    }
    // Joining makes the threads' writes visible to the checks below. A std::thread destroyed while
    // still joinable would end the program.
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t k = 0; k < seen.size(); ++k) {
        // The same address in all threads means one shared matcher and not one per thread or per
        // call.
        EXPECT_EQ(seen[k], seen[0]);
        EXPECT_EQ(results[k], "so long.");
    }
}

}  // namespace
