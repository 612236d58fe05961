// Reshapes a dictated text for the kind of form field it goes into.
#pragma once

#include <string>
#include <string_view>

#include "forms/detect.hpp"

namespace quorvel::forms {

// The text shaped for a field of the given kind. Never fails: when nothing
// useful is left (say, no digit for a phone field) the input comes back,
// trimmed of White_Space at both ends.
//   email, url   lower-cased; spoken symbols ("at", "dot", "slash", ...)
//                replaced; whitespace removed; trailing . , ; : ! ? dropped
//   phone        the digits, as 555-123-4567 for ten of them and
//                1-555-123-4567 for eleven starting with 1
//   date         YYYY-MM-DD when the text is a date in one of DATE_PATTERNS
//   number       the digits and the first decimal point; the word "point"
//                counts as a decimal point, and a '-' right before the first
//                digit is kept
//   zip          the first five digits
//   credit-card  the digits in groups of four
//   none         the trimmed text
std::string format(FieldKind kind, std::string_view text);

// Each whitespace-separated word that, with the non-alphanumeric characters
// at its ends removed and lower-cased, is a number word ("zero" to
// "twenty", the tens, "hundred", "thousand", and "oh" for zero) becomes its
// digits; the words are then joined by single spaces. Words are never added
// up: "twenty one" gives "20 1".
std::string spelled_to_digits(std::string_view text);

// Replaces the spoken symbols " underscore ", " hyphen ", " dash ",
// " slash ", " colon ", " dot ", " at " and " at-" (each with its spaces,
// which go with it) by _ - - / : . @ @, one pattern after the other, over
// the text with one space added at each end; the result is trimmed.
std::string replace_symbol_words(std::string_view text);

// Only the ASCII digits.
std::string digits_only(std::string_view text);
// The ASCII digits and the first '.'.
std::string digits_and_first_point(std::string_view text);
// Everything but the White_Space characters.
std::string strip_whitespace(std::string_view text);

}  // namespace quorvel::forms
