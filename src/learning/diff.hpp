// Learning from edits: the words of a text, a word diff, and the correction
// pairs that turn a dictated text into the version the user kept.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Common English words that never count as proper nouns or as telling
// context. Matched whole, with ASCII case folding (is_stop_word).
inline constexpr std::array<std::string_view, 70> STOP_WORDS = {
    "the",  "a",     "an",     "and",   "or",    "but",   "if",    "of",    "at",   "by",   "for",  "with",
    "about", "to",   "from",   "in",    "on",    "is",    "are",   "was",   "were", "be",   "been", "being",
    "have", "has",   "had",    "do",    "does",  "did",   "will",  "would", "shall", "should", "can", "could",
    "may",  "might", "must",   "this",  "that",  "these", "those", "i",     "you",  "he",   "she",  "it",
    "we",   "they",  "them",   "us",    "him",   "her",   "his",   "hers",  "their", "our", "your", "my",
    "me",   "as",    "so",     "than",  "then",  "too",   "very",  "yes",   "no",   "not",
};

// Whether `word` is one of STOP_WORDS, ignoring ASCII case ("The", "THE").
bool is_stop_word(std::string_view word);

// The 32 printable ASCII characters that are neither letters, digits nor
// the space.
bool is_ascii_punctuation(char32_t c);

// Removes ASCII punctuation from both ends of `s`. Only ASCII bytes are
// removed, so the result is still whole UTF-8 characters.
std::string_view trim_ascii_punctuation(std::string_view s);

// One whitespace-separated piece as a word: ASCII punctuation trimmed from
// both ends; nothing when only punctuation was there.
std::optional<std::string> tokenize_word(std::string_view piece);

// The words of a text: pieces between Unicode whitespace, each through
// tokenize_word, in order. Punctuation inside a word stays ("don't") and
// letter case is kept.
std::vector<std::string> tokenize(std::string_view text);

// One step of an edit script: keep an old word, delete an old word, or
// insert a new word.
enum class DiffOp { Equal, Delete, Insert };

// A minimal edit script turning `old_words` into `new_words` (Myers, in
// linear space, no time limit; words compare whole and exactly). Among
// equally short scripts the search prefers deleting; within each stretch of
// changes the deletions come before the insertions.
std::vector<DiffOp> diff_words(std::span<const std::string> old_words, std::span<const std::string> new_words);

// The same over characters (code points compared exactly): the edit script
// turning `old_text` into `new_text`, one step per character.
std::vector<DiffOp> diff_chars(std::u32string_view old_text, std::u32string_view new_text);

// One learned edit: the words removed (`wrong`), the words put in their
// place (`right`), and up to `width` words of the user's version on each
// side of the change plus the inserted words (`context`).
struct CorrectionPair {
    std::string wrong;
    std::string right;
    std::string context;

    // `right` (whitespace-trimmed) is one word of at least 3 characters,
    // not a stop word, holding at least one ASCII capital letter.
    bool is_proper_noun_candidate() const;

    bool operator==(const CorrectionPair&) const = default;
};

// The corrections that turn `before` into `after`, one per stretch of
// changed words, in text order. Case-only changes are not corrections, and
// texts with the same words (spacing and edge punctuation aside) give none.
std::vector<CorrectionPair> pairs_from_diff(std::string_view before, std::string_view after, std::size_t width);

}  // namespace quorvel
