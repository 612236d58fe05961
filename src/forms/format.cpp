/*
 * Turns dictated words into the form a field expects. format() trims the text and passes it to the
 * helper for its kind. Phone, number, zip and card texts first go through spelled_to_digits() and
 * are then reduced to the characters that count, while email and url texts go through
 * replace_symbol_words() and strip_whitespace(). Dates are left to parse_any_date(). Whatever the
 * helper gives, a blank result is replaced by the trimmed input, so the helpers themselves may
 * return nothing.
 */
#include "forms/format.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "util/text.hpp"
#include "forms/date.hpp"
#include "util/text.hpp"

namespace quorvel::forms {
namespace {

// The keys must be lower case to match the lowered word. The digit texts are literals, so
// spelled_to_digits() can keep views of them. Each word is converted alone: "two hundred" becomes
// "2 100", which a phone or card field then reads as 2100.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kNumberWords = {{
    {"zero", "0"},     {"oh", "0"},        {"one", "1"},       {"two", "2"},
    {"three", "3"},    {"four", "4"},      {"five", "5"},      {"six", "6"},
    {"seven", "7"},    {"eight", "8"},     {"nine", "9"},      {"ten", "10"},
    {"eleven", "11"},  {"twelve", "12"},   {"thirteen", "13"}, {"fourteen", "14"},
    {"fifteen", "15"}, {"sixteen", "16"},  {"seventeen", "17"}, {"eighteen", "18"},
    {"nineteen", "19"}, {"twenty", "20"},  {"thirty", "30"},   {"forty", "40"},
    {"fifty", "50"},   {"sixty", "60"},    {"seventy", "70"},  {"eighty", "80"},
    {"ninety", "90"},  {"hundred", "100"}, {"thousand", "1000"},
}};

// The order matters, because a later pattern sees what earlier ones left. In "joe at dash mail"
// the " dash " goes first and gives "joe at-mail", which only the last pattern can turn into
// "joe@mail".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSymbolWords = {{
    {" underscore ", "_"},
    {" hyphen ", "-"},
    {" dash ", "-"},
    {" slash ", "/"},
    {" colon ", ":"},
    {" dot ", "."},
    {" at ", "@"},
    {" at-", "@"},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alnum(char32_t c) {
    return (c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
           text::is_alphanumeric(c);
}

// The word without the non-alphanumeric characters at its ends.
std::string_view alnum_core(std::string_view word) {
    std::size_t start = 0;
    while (start < word.size()) {
        const text::CharAt c = text::char_at(word, start);
        if (is_alnum(c.cp)) {
            break;
        }
        start += c.len;
    }
    std::size_t end = word.size();
    // Stopping at `start` keeps a word with no alphanumeric character, such as "--", from being
    // walked past its front; its core is empty.
    while (end > start) {
        const text::CharAt c = text::char_before(word, end);
        if (is_alnum(c.cp)) {
            break;
        }
        end -= c.len;
    }
    return word.substr(start, end - start);
}

// The second text must already be in lower case. Bytes outside ASCII have to be equal as they are.
bool equals_ascii_ci(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower_b[i]) {
            return false;
        }
    }
    return true;
}

std::string join_words(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::string_view w : words) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += w;
    }
    return out;
}

// Each word "point" (ASCII case ignored, punctuation at its ends dropped)
// becomes "."; the words are joined by single spaces.
std::string point_words_to_points(std::string_view text) {
    // The words are views into `text`, which must live until they are joined.
    std::vector<std::string_view> words = text::split_white_space(text);
    for (std::string_view& w : words) {
        if (equals_ascii_ci(alnum_core(w), "point")) {
            // The point still stands apart here: "3 point 5" becomes "3 . 5", and
            // digits_and_first_point() later closes the gaps to "3.5".
            w = ".";
        }
    }
    return join_words(words);
}

// Removes trailing . , ; : ! ? characters.
std::string_view trim_trailing_marks(std::string_view s) {
    while (!s.empty()) {
        const char c = s.back();
        if (c != '.' && c != ',' && c != ';' && c != ':' && c != '!' && c != '?') {
            break;
        }
        s.remove_suffix(1);
    }
    return s;
}

std::string format_address(std::string_view trimmed) {
    // Lowering comes first because the symbol patterns are in lower case.
    const std::string lowered = text::to_lower(trimmed);
    const std::string stripped = strip_whitespace(replace_symbol_words(lowered));
    return std::string(trim_trailing_marks(stripped));
}

std::string format_phone(std::string_view trimmed) {
    const std::string d = digits_only(spelled_to_digits(trimmed));
    if (d.size() == 10) {
        return d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6, 4);
    }
    if (d.size() == 11 && d[0] == '1') {
        return "1-" + d.substr(1, 3) + "-" + d.substr(4, 3) + "-" + d.substr(7, 4);
    }
    // Any other number of digits comes back ungrouped.
    return d;
}

std::string format_date(std::string_view trimmed) {
    // Dictation may end in a full stop, which parse_date() would refuse as leftover text. The
    // marks stay off even when no date is found: "tomorrow." gives "tomorrow".
    const std::string_view t = trim_trailing_marks(trimmed);
    if (const auto date = parse_any_date(t)) {
        return format_iso_date(*date);
    }
    return std::string(t);
}

std::string format_number(std::string_view trimmed) {
    const std::string spoken = point_words_to_points(spelled_to_digits(trimmed));
    // `out` holds no sign, so the sign has to be looked up in `spoken`. For "-3 point 5" that is
    // "-3 . 5": `out` is "3.5", the first digit is at 1, and the '-' at 0 is put back.
    std::string out = digits_and_first_point(spoken);
    std::size_t first_digit = 0;
    while (first_digit < spoken.size() && !is_digit(spoken[first_digit])) {
        ++first_digit;
    }
    // The sign stands directly before the first digit, or before the point
    // that leads it ("-.5"); dropping it would change the value.
    std::size_t sign_at = first_digit;
    // For "-.5" the first digit is at 2 and the point at 1, so the place to look behind moves from
    // 2 to 1 and the '-' at 0 is found.
    if (sign_at > 0 && sign_at < spoken.size() && spoken[sign_at - 1] == '.' && !out.empty() && out[0] == '.') {
        --sign_at;
    }
    // Without a digit, `first_digit` equals the length and no sign is added.
    if (first_digit < spoken.size() && sign_at > 0 && spoken[sign_at - 1] == '-') {
        out.insert(out.begin(), '-');
    }
    return out;
}

std::string format_card(std::string_view trimmed) {
    const std::string d = digits_only(spelled_to_digits(trimmed));
    std::string out;
    // substr() stops at the end of the text, so the last group may be shorter; 13 digits end in a
    // group of one.
    for (std::size_t i = 0; i < d.size(); i += 4) {
        if (i > 0) {
            out.push_back(' ');
        }
        out += d.substr(i, 4);
    }
    return out;
}

}  // namespace

std::string spelled_to_digits(std::string_view text) {
    std::vector<std::string_view> words = text::split_white_space(text);
    for (std::string_view& w : words) {
        // Only the comparison uses the core. On a match the whole word is replaced, so "Five,"
        // becomes "5" without its comma; other words keep their punctuation.
        const std::string key = text::to_lower(alnum_core(w));
        for (const auto& [word, digits] : kNumberWords) {
            if (key == word) {
                w = digits;
                break;
            }
        }
    }
    return join_words(words);
}

std::string replace_symbol_words(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 2);
    // The added spaces let a symbol word match at either end of the text, as in "slash home".
    s.push_back(' ');
    s += text;
    s.push_back(' ');
    for (const auto& [pattern, symbol] : kSymbolWords) {
        // Each replacement leaves the text before it as it was, so the next
        // first occurrence cannot start earlier than this far back.
        std::size_t from = 0;
        // The loop ends because each pattern is longer than its symbol, so every replacement
        // shortens the text.
        for (;;) {
            const std::size_t at = s.find(pattern, from);
            if (at == std::string::npos) {
                break;
            }
            s.replace(at, pattern.size(), symbol);
            // The test avoids wrapping below zero: a five-character pattern found at 2 restarts
            // from 0, one found at 10 restarts from 6.
            from = at >= pattern.size() - 1 ? at - (pattern.size() - 1) : 0;
        }
    }
    return std::string(text::trim(s));
}

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_digit(c)) {
            out.push_back(c);
        }
    }
    return out;
}

std::string digits_and_first_point(std::string_view text) {
    std::string out;
    bool point_seen = false;
    for (char c : text) {
        if (is_digit(c)) {
            out.push_back(c);
        } else if (c == '.' && !point_seen) {
            out.push_back(c);
            point_seen = true;
        }
    }
    return out;
}

std::string strip_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Steps by whole characters, since some White_Space characters take several bytes.
        const text::CharAt c = text::char_at(text, i);
        if (!text::is_white_space(c.cp)) {
            out.append(text.substr(i, c.len));
        }
        i += c.len;
    }
    return out;
}

std::string format(FieldKind kind, std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) {
        // Returned early so that no helper sees an empty text.
        return std::string(trimmed);
    }
    std::string result;
    switch (kind) {
        case FieldKind::Email:
        case FieldKind::Url:
            result = format_address(trimmed);
            break;
        case FieldKind::Phone:
            result = format_phone(trimmed);
            break;
        case FieldKind::Date:
            result = format_date(trimmed);
            break;
        case FieldKind::Number:
            result = format_number(trimmed);
            break;
        case FieldKind::Zip:
            // Fewer than five digits are returned as they are; "12345-6789" gives "12345".
            result = digits_only(spelled_to_digits(trimmed)).substr(0, 5);
            break;
        case FieldKind::CreditCard:
            result = format_card(trimmed);
            break;
        case FieldKind::None:
            result = std::string(trimmed);
            break;
    }
    // "call me" in a phone field leaves no digits, so the user gets "call me" rather than an empty
    // field.
    if (text::trim(result).empty()) {
        return std::string(trimmed);
    }
    return result;
}

}  // namespace quorvel::forms
