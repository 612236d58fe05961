// Classic Metaphone sound codes (not Double Metaphone), as the sound-alike
// matching of learned corrections uses them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::size_t kMetaphoneMaxLength = 4;

// The Metaphone code of `word`, at most `max_length` characters, from its
// Unicode upper-case form ("ß" becomes "SS"). Letters A–Z follow the
// classic rules; every other character emits nothing but still sits between
// its neighbours for their rules. "John" → "JN", "Thompson" → "0MPS" (0
// stands for "th"), "42" → "".
std::string metaphone(std::string_view word, std::size_t max_length = kMetaphoneMaxLength);

}  // namespace quorvel
