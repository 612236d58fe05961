/*
 * Decodes, encodes, classifies and cuts UTF-8 text. The walks over text go through next_cp, whose
 * rule for ill-formed input is U+FFFD and one byte forward, so loops always advance and byte
 * offsets stay true to the source. The split and trim functions return views into the caller's
 * text, valid only while that text lives. Character classes and case mappings are asked of ICU,
 * and nothing is kept between calls.
 */
#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvel::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i. Ill-formed input yields
// U+FFFD and advances by one byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte gives the length and the first bits of the value. min is the smallest code
    // point that needs this length.
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        // A continuation byte, or one from 0xF8 up, cannot start a character.
        ++i;
        return kReplacement;
    }
    // The text ends inside the sequence. Only the lead byte is used up, so the bytes after it are
    // decoded on their own.
    if (i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range, and
    // surrogates (ED A0 80 gives 0xD800).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Maps the string as a whole because neighbours matter: a capital sigma at the end of a word
// lowers to the final form. The length may change.
std::string icu_case(std::string_view s, bool lower) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    if (lower) {
        u.toLower(icu::Locale::getRoot());
    } else {
        u.toUpper(icu::Locale::getRoot());
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t before = i;
        const char32_t cp = next_cp(s, i);
        // A U+FFFD that really stands in the text takes three bytes and is valid; only a
        // replacement that moved one byte marks ill-formed input.
        if (cp == kReplacement && i == before + 1 && static_cast<unsigned char>(s[before]) >= 0x80) {
            return false;
        }
    }
    return true;
}

char32_t decode_next(std::string_view s, std::size_t& i) { return next_cp(s, i); }

std::u32string decode(std::string_view s) {
    std::u32string out;
    // A text never has more code points than bytes, so this one reservation is enough.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        out.push_back(next_cp(s, i));
    }
    return out;
}

// The reverse of next_cp, choosing the shortest form for the value: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) {
        append_utf8(out, c);
    }
    return out;
}

CharAt char_at(std::string_view s, std::size_t i) {
    std::size_t next = i;
    const char32_t cp = next_cp(s, next);
    return {cp, next - i};
}

CharAt char_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, since a character has at most four bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
    }
    const CharAt c = char_at(s, start);
    // The character counts only when it stops exactly at `end`. For the cut-off text E2 82 with
    // end 2, start reaches 0, char_at answers length 1, and the last byte is reported as
    // ill-formed.
    if (start + c.len == end) {
        return c;
    }
    return {kReplacement, 1};
}

std::vector<CharSpan> char_spans(std::string_view s) {
    std::vector<CharSpan> spans;
    spans.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        const char32_t cp = next_cp(s, i);
        spans.push_back(CharSpan{cp, at, i - at});
    }
    return spans;
}

// Opens a word at the first character that is not white space and cuts it at the next one that is.
// Text of white space alone gives no words.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t start = 0;
    bool in_word = false;
    while (i < s.size()) {
        const std::size_t at = i;
        const bool space = is_white_space(next_cp(s, i));
        if (space && in_word) {
            words.push_back(s.substr(start, at - start));
            in_word = false;
        } else if (!space && !in_word) {
            start = at;
            in_word = true;
        }
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (in_word) {
        words.push_back(s.substr(start));
    }
    return words;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        next_cp(s, i);
        ++n;
    }
    return n;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

bool is_numeric(char32_t c) {
    const auto cat = u_charType(static_cast<UChar32>(c));
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_sentence_mark(char32_t c) { return c == '.' || c == '!' || c == '?'; }

// Passes over closing quotes and brackets, then lets the next character decide. In `Hi." Yes` with
// after_mark 3 the quote is passed and the space gives 4; in "3.99" with after_mark 2 the digit
// gives npos.
std::size_t sentence_end_after(std::string_view s, std::size_t after_mark) {
    std::size_t i = after_mark;
    while (i < s.size()) {
        std::size_t next = i;
        const auto cp = static_cast<UChar32>(next_cp(s, next));
        if (u_hasBinaryProperty(cp, UCHAR_QUOTATION_MARK) == 0 && u_charType(cp) != U_END_PUNCTUATION) {
            return is_white_space(static_cast<char32_t>(cp)) ? i : std::string_view::npos;
        }
        i = next;
    }
    // The text ran out, which ends a sentence as white space does.
    return i;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        const char32_t cp = next_cp(s, next);
        if (!is_white_space(cp)) {
            break;
        }
        i = next;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
            --start;
        }
        std::size_t probe = start;
        const char32_t cp = next_cp(s, probe);
        // Trimming stops at a character that is not white space, and also at stray bytes: the
        // decoded character must reach exactly to `end`. A no-break space (C2 A0) is removed with
        // both bytes.
        if (probe != end || !is_white_space(cp)) {
            break;
        }
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_lower(std::string_view s) { return icu_case(s, true); }
std::string to_upper(std::string_view s) { return icu_case(s, false); }

// Works on a one-character text, so no neighbours count: a capital sigma lowers to the ordinary
// form here.
std::u32string to_lower(char32_t c) {
    std::string tmp;
    append_utf8(tmp, c);
    return decode(icu_case(tmp, true));
}

// Returns a string because one character can become several.
std::u32string to_upper(char32_t c) {
    std::string tmp;
    append_utf8(tmp, c);
    return decode(icu_case(tmp, false));
}

}  // namespace quorvel::text
