// Where one of quorvel's pastes stands in the text of the field it went to,
// and what the user made of it, always in whole words. Words are the pieces
// between runs of whitespace. Two words are the same word when they read the
// same with typographic quotes, apostrophes, dashes and the ellipsis written
// plainly and with ASCII punctuation at their edges left out, as learning
// reads them; the paste's first word may show with other letter case (an
// editor's capital at a start), and its first and last words may have the
// user's next words glued on (see find_paste).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// `text` with typographic quotes, apostrophes, dashes and the ellipsis
// written as plain ASCII ones; nothing else changes.
std::string fold_typography(std::string_view text);

// Whether two words read alike enough to be one word retyped (a fix of its
// spelling or its case): the same letters but for case, or, lower-cased, a
// similarity ratio of at least 0.8. "jon" and "John" are alike; "on" and
// "soon", "the" and "there", "morning" and "evening" are not.
bool words_alike(std::string_view a, std::string_view b);

// The field as the first read that showed the paste in it saw it, and
// where the paste lay there (byte offsets of whole words of `field`, but
// for text glued on at its edges): from the first word of its first
// occurrence to the last word of its last.
// With the paste in the field more than once, what lies between the
// occurrences may be the dictation's.
struct PasteInField {
    std::string field;
    std::size_t begin = 0;
    std::size_t end = 0;
    // Text of the field glued on right before the paste's first word and
    // right after its last ("Re:" in "Re:please").
    std::string glued_before;
    std::string glued_after;

    bool operator==(const PasteInField&) const = default;
};

// Where the paste's words stand in `captured`, one after another. The
// paste's first word may be the end of a word of the field and its last
// word the start of one ("Re:please", "tomCall": the paste landed against
// text the field held, or the user's text glued on), only where the field
// holds no occurrence without such glue; the glued text is the field's.
// Nothing when the field does not hold the paste's words in a row.
std::optional<PasteInField> find_paste(std::string_view pasted, std::string_view captured);

// Whether `text` holds exactly the paste's words, as find_paste matches
// them: nothing the user changed, whatever the editor made of its spacing,
// typography, first capital or final period.
bool same_words_as_paste(std::string_view pasted, std::string_view text);

// The whole words of `captured`, a later read of the field, that stand where
// the paste stood in `where.field`. The two reads are compared word by word:
// a word typed in place of a paste word, or joined to it, or inside the
// paste, belongs to it whole; the field's other text does not (text glued
// on at its edges included), nor do whole words typed right before the
// paste's first word or right after its last, which are the user's next
// words. Where more words were typed than deleted at an edge, those next to
// the paste are its own when they are its deleted words retyped (a fix);
// failing that, words typed after it from a sentence's end on are the
// user's.
std::string_view paste_now(std::string_view captured, const PasteInField& where);

// `part` (what stands where the paste stood) with the paste's end put back
// where the user cut it off. The last stretch of changes, when it runs to
// the end of both, is a cut when it only deleted the paste's last words, or
// when each word typed there is alike (words_alike) to the paste word in its
// place, the last one possibly only that word cut short: the deleted words
// after those typed come back as pasted. Any other rewrite of the end is
// the user's as typed, and `part` comes back as it is.
std::string with_cut_end_restored(std::string_view pasted, std::string_view part);

// Whether `part`, diffed with the paste word by word, begins or ends with a
// stretch that deleted paste words and typed more words than it deleted:
// a rewrite of the paste's edge that cannot be told from the user's next
// words, which nothing is learned from.
bool words_typed_on_at_an_edge(std::string_view pasted, std::string_view part);

// `part` with each word that is the paste's word at its place (the same
// word, in the sense above) written as pasted, so that only what the user
// changed differs from the paste; the spacing between the words stays the
// part's.
std::string in_paste_forms(std::string_view pasted, std::string_view part);

// `part` (text that holds an edit of the paste) without the words only
// added before the paste's first word or after its last, compared word by
// word: the user's next words.
std::string without_words_added_around(std::string_view pasted, std::string_view part);

}  // namespace quorvel
