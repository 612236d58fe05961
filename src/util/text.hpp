// UTF-8 text helpers. Characters are Unicode scalar values; classes and case
// mappings come from ICU with the root locale, never from the C locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::text {

bool is_valid_utf8(std::string_view s);

// Decodes a UTF-8 text into code points. Ill-formed bytes become U+FFFD.
std::u32string decode(std::string_view s);

// Decodes the code point that starts at byte s[i] and moves i past it, so a
// caller can walk a text and still cut it at byte offsets. Ill-formed bytes
// yield U+FFFD and move i by one byte, as decode() does. Requires i < s.size().
char32_t decode_next(std::string_view s, std::size_t& i);

// Encodes code points as UTF-8.
std::string encode(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// One character of a text and the bytes it takes (1 for an ill-formed
// byte, which reads as U+FFFD). The text itself is never rewritten.
struct CharAt {
    char32_t cp;
    std::size_t len;
};
// The character starting at byte `i` (i < s.size()).
CharAt char_at(std::string_view s, std::size_t i);
// The character ending at byte `end` (end > 0).
CharAt char_before(std::string_view s, std::size_t end);

// Every character with its byte offset, in order.
struct CharSpan {
    char32_t cp = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
};
std::vector<CharSpan> char_spans(std::string_view s);

// The non-empty pieces of `s` between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view s);

// Number of code points (ill-formed bytes count one each).
std::size_t char_count(std::string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// Numeric general categories (Nd, Nl, No).
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// Sentence ends. A '.', '!' or '?' ends a sentence only where whitespace or
// the end of the text follows it, with any closing quotes or brackets
// (Quotation_Mark, or close punctuation) standing between; inside a word, an
// address, a file name or a number ("example.com", "3.99") it does not.
bool is_sentence_mark(char32_t c);
// For a mark that ends just before byte `after_mark`: the offset past the
// closing quotes and brackets that follow it when it ends a sentence, npos
// when it does not.
std::size_t sentence_end_after(std::string_view s, std::size_t after_mark);

// Removes White_Space characters from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode case mappings with the root locale ("ß" upper-cases to "SS").
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::u32string to_lower(char32_t c);
std::u32string to_upper(char32_t c);

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace quorvel::text
