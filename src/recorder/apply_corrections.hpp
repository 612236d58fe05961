// Applying learned corrections to a new dictation: whole-word replacement of
// each correction's wrong text, then sound-alike replacement of single words.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace quorvel {

// Characters that continue a word for the whole-word test of the literal
// pass: ASCII letters, digits and the underscore. Everything else, every
// non-ASCII character included, is a word boundary.
bool is_replacement_word_char(char32_t c);

// Appends the full Unicode lower-case form of one character ("İ" gives
// "i̇", two characters).
void append_lower_char(std::string& out, char32_t c);

// The text lower-cased character by character. Matching compares these
// forms, so every character maps to a whole stretch of the lower-cased text
// and no mapping depends on the neighbours (a final capital sigma lowers to
// σ like any other).
std::string lower_by_char(std::string_view text);

// A row takes part when its count is above 0 and both sides are non-empty.
bool is_usable_correction(const CorrectionRow& row);

// Whether `row` may apply to `text`: true without a context (or a blank
// one); otherwise when some significant word of the context (ASCII
// punctuation trimmed, at least 4 bytes, not a stop word) occurs in the
// lower-cased text, as a substring.
bool context_ok_for_row(std::string_view text, const CorrectionRow& row);

// The sound code of one word: characters that are not alphanumeric trimmed
// from both ends, then the Metaphone code; nothing when under 2 bytes are
// left or the code is empty.
std::optional<std::string> phonetic_code(std::string_view word);

// The sound-alike pass: each word whose code equals the code of a usable
// one-word `wrong` becomes that row's `right` (the most counted row whose
// context fits `text`, the later one on a tie), keeping the apostrophes
// trimmed from the word's end. A word is never replaced by a `right` that
// equals it up to ASCII case.
std::string apply_phonetic_pass(std::string_view text, std::span<const CorrectionRow> rows);

// Learned replacements for one dictation. Rows act in order, each on the
// result of the ones before: every whole-word, case-insensitive occurrence
// of a usable row's `wrong` becomes its `right` as stored, when the row's
// context fits. With `phonetic` on, the sound-alike pass follows. Never
// fails; unusable rows and an empty list leave the text as it is.
std::string apply_replacements(std::string_view text, std::span<const CorrectionRow> rows, bool phonetic);

}  // namespace quorvel
