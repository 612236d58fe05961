// Late stages of the clean-up chain: collapse of immediately repeated words
// and removal of phrases that speech models emit without anything said.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cleanup/phrase_matcher.hpp"

namespace quorvel::cleanup {

// Stock phrases that turn up in transcripts without having been spoken.
inline constexpr std::array<std::string_view, 11> HALLUCINATION_PHRASES = {
    "Thanks for watching!",
    "Thanks for watching.",
    "Thank you for watching.",
    "Thank you for watching!",
    "Thank you.",
    "Thanks.",
    "Subtitles by the Amara.org community",
    "Transcribed by ESO Translates",
    "[Music]",
    "(music)",
    "\u266A",
};

// The process-wide matcher over HALLUCINATION_PHRASES, built on first use
// (thread-safe) and shared read-only afterwards.
const PhraseMatcher& hallucination_ac();

// Drops a word that repeats, ignoring case (full lower-case mapping), the
// word kept just before it, together with the whitespace before it. Words
// are the runs between ASCII whitespace (space, tab, line feed, form feed,
// carriage return), punctuation included, so "no," and "no" differ. Never
// dropped: a word holding a numeric character or a spelled digit ("zero" to
// "nine", "oh", any ASCII case, punctuation around it ignored), so numbers
// read out digit by digit survive; and whitespace holding a line feed:
// comparison starts afresh after it, so the first word of a line is kept.
// All other whitespace survives as it was. Never fails.
std::string collapse_repeats(std::string_view text);

// Works line by line (lines end at a line feed; a carriage return before it
// is dropped). A line that is, once trimmed of whitespace, exactly one
// phrase, disappears with its line break. Otherwise, when the line (trailing
// whitespace removed) ends with a phrase, that last phrase is cut along with
// the whitespace before it; only one phrase per line. A final line feed is
// kept, and trailing spaces and tabs of the whole result are removed.
// Phrases match with ASCII case ignored and need no word boundaries.
std::string scrub_hallucinations(std::string_view text);

}  // namespace quorvel::cleanup
