// Learned replacements on one dictation, with the row counts a user builds
// up over time, against the plain row-by-row rendering.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "cleanup/postprocess.hpp"
#include "cleanup/scrub.hpp"
#include "cleanup/text.hpp"
#include "commands.hpp"
#include "forms/format.hpp"
#include "recorder/apply_corrections.hpp"
#include "tests/support/replacements_reference.hpp"

namespace {

using quorvel::CorrectionRow;

// Appends one to three syllables, each a consonant and a vowel with a closing consonant about half
// the time, so a word has 2 to 9 lower-case letters and is never empty. The generator is taken by
// reference, so each call moves it on and successive words differ.
std::string made_up_word(std::mt19937& rng) {
    static const std::string consonants = "bcdfghjklmnprstvwz";
    static const std::string vowels = "aeiou";
    std::string w;
    const std::size_t syllables = 1 + rng() % 3;
    for (std::size_t i = 0; i < syllables; ++i) {
        w += consonants[rng() % consonants.size()];
        w += vowels[rng() % vowels.size()];
        if (rng() % 2 == 0) {
            w += consonants[rng() % consonants.size()];
        }
    }
    return w;
}

// A 100-word dictation with a few names the rows know, some by sound only.
std::string transcript() {
    // One pass holds 30 words and 30 blanks. The blank at the end matters: it keeps "unclear."
    // apart from the "so" of the next pass and counts the last word.
    const std::string sentence =
        "so i talked to jahn about the quarterly report and he said the numbers from kubernetes "
        "migration look fine, but teh deadline for the new york office is still unclear. ";
    std::string text;
    std::size_t words = 0;
    while (words < 100) {
        for (const char c : sentence) {
            // Words are counted at the blank that ends them. Three passes give 90, and the fourth
            // stops at its tenth blank, after "and". Breaking before the append leaves no trailing
            // blank, and the outer loop then ends too because the count is 100.
            if (c == ' ' && ++words == 100) {
                break;
            }
            text += c;
        }
    }
    return text;
}

std::vector<CorrectionRow> learned_rows(std::size_t n) {
    // The fixed seed gives every benchmark the same rows for the same count. The draws don't
    // depend on n, so the 200 rows are also the first 200 of the 5,000. Adding or reordering a
    // draw changes the rows after it.
    std::mt19937 rng(7);
    std::vector<CorrectionRow> rows;
    rows.reserve(n);
    // A few that apply, literally or by sound.
    rows.push_back(CorrectionRow{1, "teh", "the", std::nullopt, "Slack", 9, 0, "manual"});
    // The transcript says "jahn", not "jon", so this row has no literal match there, unlike its
    // two neighbours.
    rows.push_back(CorrectionRow{2, "jon", "John", "send the report to John", "Slack", 5, 0, "manual"});
    rows.push_back(CorrectionRow{3, "new york", "New York", std::nullopt, "Slack", 4, 0, "auto"});
    // Starts after the three fixed rows, so generated ids run from 4 to n. A count below 3 still
    // returns those three.
    for (std::size_t i = rows.size(); i < n; ++i) {
        CorrectionRow r;
        r.id = static_cast<std::int64_t>(i + 1);
        r.wrong = made_up_word(rng);
        // About one row in five gets a two-word phrase to look for.
        if (rng() % 5 == 0) {
            r.wrong += " " + made_up_word(rng);
        }
        r.right = made_up_word(rng);
        // Relies on the word being non-empty and starting with a lower-case ASCII letter, for
        // example 'k' - 'a' + 'A' = 'K'.
        r.right[0] = static_cast<char>(r.right[0] - 'a' + 'A');
        if (rng() % 2 == 0) {
            r.context = made_up_word(rng) + " the " + made_up_word(rng) + " to " + r.right;
        }
        r.app_bundle_id = "Slack";
        r.count = 1 + static_cast<std::int64_t>(rng() % 4);
        r.source = "manual";
        rows.push_back(std::move(r));
    }
    return rows;
}

void BM_ApplyReplacements(benchmark::State& state) {
    // The text and the rows are built before the loop, so their cost stays out of the measured
    // time.
    const std::string text = transcript();
    const auto rows = learned_rows(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvel::apply_replacements(text, rows, true));
    }
}
BENCHMARK(BM_ApplyReplacements)->Arg(200)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_ReferenceScan(benchmark::State& state) {
    // Must stay the same input as in BM_ApplyReplacements, or the two timings can't be compared.
    const std::string text = transcript();
    const auto rows = learned_rows(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvel::test::reference_apply_replacements(text, rows, true));
    }
}
BENCHMARK(BM_ReferenceScan)->Arg(200)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The whole local chain a dictation goes through after transcription:
// sentence clean-up, learned replacements, voice commands and snippets,
// post-processing, repeat and hallucination scrubbing, form formatting.
void BM_CleanupChain(benchmark::State& state) {
    const std::string raw = transcript();
    const auto rows = learned_rows(static_cast<std::size_t>(state.range(0)));
    const std::vector<quorvel::commands::Snippet> snippets = {
        {"insert date", "{{date}}", true},
        {"insert email signature", "Best,\n[your name]", false},
        {"insert standup template", "Yesterday: \nToday: \nBlockers: ", false},
        {"insert time", "{{time}}", true},
    };
    // Answers every request with an empty optional, so no outside lookup enters the timing.
    const quorvel::commands::SnippetResolver resolver = [](std::string_view) { return std::optional<std::string>(); };
    for (auto _ : state) {
        // Each iteration starts again from the raw text; feeding the last result back in would
        // measure text that is already cleaned.
        std::string text = quorvel::cleanup::cleanup_text(raw);
        text = quorvel::apply_replacements(text, rows, true);
        // Has to run before post-processing, which takes both the text and the code mode from this
        // outcome.
        auto outcome = quorvel::commands::apply_voice_commands_with_snippets(text, snippets, resolver);
        text = quorvel::cleanup::postprocess::apply(outcome.text, quorvel::cleanup::PostprocessMode::Default,
                                           outcome.code_mode, quorvel::cleanup::CodeCase::Snake);
        text = quorvel::cleanup::collapse_repeats(text);
        text = quorvel::cleanup::scrub_hallucinations(text);
        text = quorvel::forms::format(quorvel::forms::FieldKind::None, text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CleanupChain)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
