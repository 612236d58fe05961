/*
 * Feeds dictated text to apply_voice_commands_with_snippets and compares the edited text, the two
 * flags and the names asked of the resolver. The tables go through the run helper, which keeps
 * only the text, while tests of flags and dynamic snippets call the function directly. The clock
 * tests format fixed LocalTime values, then convert a fixed instant with local_time_at under a TZ
 * that a scope object sets and restores, so no result depends on the machine's own time or zone.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using quorvel::commands::apply_voice_commands_with_snippets;
using quorvel::commands::LocalClock;
using quorvel::commands::LocalTime;
using quorvel::commands::resolve_clock_variable;
using quorvel::commands::Snippet;
using quorvel::commands::SnippetResolver;
using quorvel::commands::VoiceCommandOutcome;

const SnippetResolver kNoAnswer = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

std::string run(const std::string& text, const std::vector<Snippet>& snippets = {}) {
    return apply_voice_commands_with_snippets(text, snippets, kNoAnswer).text;
}

struct Case {
    const char* input;
    const char* expected;
};

class Commands : public testing::TestWithParam<Case> {};

TEST_P(Commands, EditsTheText) {
    EXPECT_EQ(run(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

// A command word takes its own trailing mark with it: in "Hello comma world period." the final
// stop belongs to the spoken word period and is dropped, then the command writes one stop directly
// after world. A mark already there is not doubled, so "Yes, comma." gives "Yes,".
INSTANTIATE_TEST_SUITE_P(
    Punctuation, Commands,
    testing::Values(Case{"Hello comma world period.", "Hello, world."}, Case{"Wait question mark.", "Wait?"},
                    Case{"Stop exclamation mark.", "Stop!"}, Case{"Stop exclamation point", "Stop!"},
                    // A mark other than '.' goes after a sentence end; '.' does not.
                    Case{"Hello. Question mark.", "Hello.?"}, Case{"Done. Period.", "Done."},
                    Case{"Wow! period", "Wow!"}, Case{"Yes, comma.", "Yes,"},
                    // Also onto an empty text.
                    Case{"comma hello", ", hello"},
                    // One-word commands fire on their word wherever it is said.
                    Case{"A trial period of one month.", "A trial. of one month."}));

// A break swallows the spaces around it and is trimmed at the end of the text. Bullet list starts
// a line of its own unless the text is already at a line start, and from then on each new line or
// paragraph opens with a dash, so "milk new line eggs" becomes two items.
INSTANTIATE_TEST_SUITE_P(
    Lines, Commands,
    testing::Values(Case{"First line new line second line.", "First line\nsecond line."},
                    Case{"Intro new paragraph body.", "Intro\n\nbody."}, Case{"Intro newline body", "Intro\nbody"},
                    Case{"Hello new line.", "Hello"},
                    Case{"Bullet list milk new line eggs.", "- milk\n- eggs."},
                    Case{"Milk bullet list.", "Milk\n-"},
                    Case{"Shopping new line bullet list milk new paragraph eggs",
                         "Shopping\n- milk\n\n- eggs"},
                    Case{"", ""}, Case{"   ", ""}));

// Scratch that cuts back to the last sentence end and keeps it; if the text already stops at one,
// there is nothing after it to remove. Cap that upper-cases the first letter of the last run of
// letters and leaves the text alone if it finds none, as with 42 or an empty text.
INSTANTIATE_TEST_SUITE_P(
    Editing, Commands,
    testing::Values(Case{"Hello world scratch that.", ""},
                    Case{"Hello world. This is wrong scratch that.", "Hello world."},
                    Case{"Hello world. This is wrong. Scratch that.", "Hello world. This is wrong."},
                    Case{"Really? No delete that", "Really?"},
                    // Only a real sentence end is kept: a point inside an
                    // address or a number is part of the words scratched.
                    Case{"Hello world. Mail ada@example.com scratch that", "Hello world."},
                    Case{"It costs 3.99 dollars scratch that", ""},
                    Case{"He said \"stop.\" Then more scratch that", "He said \"stop.\""},
                    Case{"Fine (really!) then no scratch that", "Fine (really!)"},
                    Case{"Meet john cap that.", "Meet John"}, Case{"It's cap that.", "It'S"},
                    Case{"42 cap that", "42"}, Case{"cap that", ""},
                    Case{"All caps on hello world all caps off again.", "HELLO WORLD again."},
                    Case{"Clipboard instead.", ""}));

// Words are cut at any White_Space character, characters are code points,
// and case mappings are ICU's full ones with the root locale.
INSTANTIATE_TEST_SUITE_P(
    Unicode, Commands,
    testing::Values(Case{"Hello\u00A0comma\u00A0world", "Hello, world"},
                    Case{"one\u2028new\u2028line\u2028two", "one\ntwo"},
                    Case{"trailing\u2028\u00A0", "trailing"},
                    Case{"all caps on straße", "STRASSE"},
                    Case{"all caps on istanbul", "ISTANBUL"},
                    Case{"ß cap that", "SS"},
                    Case{"meet émile cap that", "meet Émile"},
                    Case{"नमस्ते comma दुनिया period", "नमस्ते, दुनिया."},
                    Case{"hello नमस्ते cap that", "hello नमस्ते"},
                    Case{"ПЕРИОД COMMA", "ПЕРИОД,"},
                    // An ill-formed byte passes through untouched.
                    Case{"a\xFF" "b comma c", "a\xFF" "b, c"}));

TEST(CommandsFlags, ClipboardAndCodeModeAreReportedNotTyped) {
    const VoiceCommandOutcome clip = apply_voice_commands_with_snippets("Clipboard instead.", {}, kNoAnswer);
    EXPECT_EQ(clip.text, "");
    EXPECT_TRUE(clip.clipboard_instead);
    EXPECT_FALSE(clip.code_mode);

    const VoiceCommandOutcome code = apply_voice_commands_with_snippets("Code mode get user name.", {}, kNoAnswer);
    EXPECT_EQ(code.text, "get user name.");
    EXPECT_TRUE(code.code_mode);
    EXPECT_FALSE(code.clipboard_instead);

    const VoiceCommandOutcome none = apply_voice_commands_with_snippets("", {}, kNoAnswer);
    EXPECT_EQ(none.text, "");
    EXPECT_FALSE(none.clipboard_instead);
    EXPECT_FALSE(none.code_mode);
}

// A built-in command beats a snippet with the same trigger, and among snippets the longer trigger
// wins even when a shorter one comes first in the list.
TEST(Snippets, CommandsWinAndLongerTriggersWin) {
    const std::vector<Snippet> snippets = {
        {"new line", "NEVER", false},
        {"my sig.", "NEVER", false},
        {"addr", "Short address", false},
        {"addr home", "1 Main Street", false},
    };
    EXPECT_EQ(run("a new line b", snippets), "a\nb");
    // Spoken words lose their trailing mark before the comparison but a trigger keeps its own, so
    // this one does not match.
    EXPECT_EQ(run("my sig.", snippets), "my sig.");
    EXPECT_EQ(run("addr home", snippets), "1 Main Street");
    EXPECT_EQ(run("Addr, please", snippets), "Short address please");
}

// Both triggers are the same once lower-cased, so any ordering by length has to be stable for the
// first to win.
TEST(Snippets, EqualLengthTriggersKeepTheGivenOrder) {
    const std::vector<Snippet> snippets = {{"sig", "first", false}, {"SIG", "second", false}};
    EXPECT_EQ(run("sig", snippets), "first");
}

TEST(Snippets, ExpansionSpacingAndCase) {
    const std::vector<Snippet> snippets = {
        {"sig", "Best,\nAnn", false},
        {"indent", "  x", false},
        {"nothing", "", false},
        {"   ", "never", false},
        {"привет", "hello", false},
    };
    // All caps changes dictated words only.
    EXPECT_EQ(run("all caps on thanks sig", snippets), "THANKS Best,\nAnn");
    EXPECT_EQ(run("a new line sig", snippets), "a\nBest,\nAnn");
    // This expansion brings its own two spaces, so no separator is added before it.
    EXPECT_EQ(run("a indent", snippets), "a  x");
    EXPECT_EQ(run("a nothing b", snippets), "a b");
    // Trigger words are lower-cased with the full mapping, so Cyrillic matches.
    EXPECT_EQ(run("ПРИВЕТ, world", snippets), "hello world");
}

TEST(Snippets, RootLocaleCaseMappingForTriggers) {
    // 'İ' lower-cases to "i̇" (i + U+0307) with the root locale, so it is not
    // the same word as a plain "istanbul".
    const std::vector<Snippet> snippets = {{"İstanbul", "TR", false}};
    EXPECT_EQ(run("İSTANBUL", snippets), "TR");
    EXPECT_EQ(run("istanbul", snippets), "istanbul");
}

TEST(Snippets, StaticExpansionKeepsPlaceholders) {
    int calls = 0;
    const SnippetResolver resolver = [&](std::string_view) -> std::optional<std::string> {
        ++calls;
        return "X";
    };
    const auto out = apply_voice_commands_with_snippets("sig", {{"sig", "Hi {{name}}", false}}, resolver);
    EXPECT_EQ(out.text, "Hi {{name}}");
    EXPECT_EQ(calls, 0);
}

TEST(Snippets, DynamicPlaceholders) {
    std::vector<std::string> asked;
    const SnippetResolver resolver = [&](std::string_view name) -> std::optional<std::string> {
        asked.emplace_back(name);
        if (name == "date") {
            return "2026-03-05";
        }
        // An empty answer is still an answer and replaces the placeholder with nothing, whereas
        // nullopt keeps the placeholder.
        if (name == "empty") {
            return "";
        }
        return std::nullopt;
    };
    struct DynCase {
        const char* expansion;
        const char* expected;
        std::vector<std::string> asked;
    };
    // A name runs from the first opening braces to the next closing ones and is trimmed before the
    // resolver sees it. That makes "{{a{{b}}" ask for "a{{b", while "Hi {{name" has no end and
    // asks for nothing. A declined placeholder keeps its inner spaces.
    const std::vector<DynCase> cases = {
        {"Today is {{ date }}.", "Today is 2026-03-05.", {"date"}},
        {"{{\u00A0date\u2028}}", "2026-03-05", {"date"}},
        {"{{nobody}}", "{{nobody}}", {"nobody"}},
        {"{{ nobody }} {{date}}", "{{ nobody }} 2026-03-05", {"nobody", "date"}},
        {"Hi {{name", "Hi {{name", {}},
        {"{{a{{b}}", "{{a{{b}}", {"a{{b"}},
        {"{{}}", "{{}}", {""}},
        {"{{empty}}", "", {"empty"}},
    };
    for (const DynCase& c : cases) {
        asked.clear();
        const auto out = apply_voice_commands_with_snippets("x sig", {{"sig", c.expansion, true}}, resolver);
        const std::string expected = std::string(c.expected).empty() ? "x" : "x " + std::string(c.expected);
        EXPECT_EQ(out.text, expected) << c.expansion;
        // Compares order as well as names, so placeholders have to be resolved from left to right.
        EXPECT_EQ(asked, c.asked) << c.expansion;
    }
    // A caller without a resolver gets the placeholders back.
    const auto out = apply_voice_commands_with_snippets("sig", {{"sig", "{{date}}", true}}, SnippetResolver{});
    // Calling an empty std::function throws std::bad_function_call, so the resolver has to be
    // tested before it is used.
    EXPECT_EQ(out.text, "{{date}}");
}

TEST(ClockVariables, AnswerDateTimeAndDayFromTheInjectedClock) {
    // The last value is the weekday counted from Sunday as 0, which is why 4 goes with Thursday
    // and 0 with Sunday below.
    const LocalTime morning{2026, 3, 5, 9, 7, 4};
    EXPECT_EQ(resolve_clock_variable("date", morning), "2026-03-05");
    EXPECT_EQ(resolve_clock_variable("time", morning), "09:07");
    EXPECT_EQ(resolve_clock_variable("day", morning), "Thursday");
    EXPECT_EQ(resolve_clock_variable("Date", morning), std::nullopt);
    EXPECT_EQ(resolve_clock_variable("weekday", morning), std::nullopt);
    EXPECT_EQ(resolve_clock_variable("selection", morning), std::nullopt);
    EXPECT_EQ(resolve_clock_variable("time", LocalTime{2026, 12, 31, 23, 59, 4}), "23:59");
    EXPECT_EQ(resolve_clock_variable("day", LocalTime{2026, 3, 8, 0, 0, 0}), "Sunday");

    // Wired into a dynamic snippet through an injected clock.
    const LocalClock clock = [] { return LocalTime{2026, 3, 5, 9, 7, 4}; };
    // Reads the clock once per placeholder, so three times for the stamp below. It holds clock by
    // reference, which therefore has to outlive it.
    const SnippetResolver resolver = [&](std::string_view name) { return resolve_clock_variable(name, clock()); };
    const auto out = apply_voice_commands_with_snippets(
        "Stamp insert date", {{"insert date", "{{date}} {{time}} ({{day}})", true}}, resolver);
    EXPECT_EQ(out.text, "Stamp 2026-03-05 09:07 (Thursday)");
}

// Switches the process-wide time zone for one scope and puts the old setting back on destruction.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        // Copied into a string because the pointer from getenv may no longer be valid after
        // setenv.
        if (const char* old = std::getenv("TZ"); old != nullptr) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        // localtime_r is not required to look at TZ again by itself, so the C library is told
        // here.
        tzset();
    }
    ~LocalZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // An empty TZ does not mean the same as an unset one, so a variable that was absent is
            // removed again.
            unsetenv("TZ");
        }
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(ClockVariables, LocalTimeUsesTheLocalZone) {
    constexpr std::int64_t kUtc0337 = 1772681820;  // 2026-03-05 03:37 UTC
    {
        // POSIX gives the offset as what is added to local time to reach UTC, so the minus sign
        // means east: 03:37 plus 5:30 is 09:07 on the same day.
        const LocalZone zone("IST-5:30");
        const LocalTime t = quorvel::commands::local_time_at(kUtc0337);
        EXPECT_EQ(resolve_clock_variable("date", t), "2026-03-05");
        EXPECT_EQ(resolve_clock_variable("time", t), "09:07");
        EXPECT_EQ(resolve_clock_variable("day", t), "Thursday");
    }
    {
        // Eight hours west of UTC, 03:37 becomes 19:37 on the day before, so date and weekday have
        // to move too.
        const LocalZone zone("PST8");
        const LocalTime t = quorvel::commands::local_time_at(kUtc0337);
        EXPECT_EQ(resolve_clock_variable("date", t), "2026-03-04");
        EXPECT_EQ(resolve_clock_variable("time", t), "19:37");
        EXPECT_EQ(resolve_clock_variable("day", t), "Wednesday");
    }
}

}  // namespace
