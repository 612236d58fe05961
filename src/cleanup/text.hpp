// First stage of the clean-up chain: sentence clean-up of a raw transcript.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::cleanup {

// Trims whitespace (Unicode White_Space) at both ends and turns every inner
// run of it, line breaks included, into one space. Upper-cases the first
// alphabetic character of the text and the first one after each sentence end
// (a '.', '!' or '?' followed by whitespace, see text::sentence_end_after; a
// point inside "example.com" or "3.99" is none) with full case mapping, so
// "ß" becomes "SS"; characters in between that are not alphabetic do not
// matter, and nothing is ever lowered. Appends '.'
// unless the result already ends with '.', '!' or '?'. A text of whitespace
// only gives the empty text. Never fails.
std::string cleanup_text(std::string_view text);

}  // namespace quorvel::cleanup
