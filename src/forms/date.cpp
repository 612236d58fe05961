/*
 * Reads dates by walking a pattern and the text side by side, and writes them in ISO form.
 * parse_date() keeps one position in the text, which the reading helpers move forward only when
 * they succeed, and the first mismatch ends the attempt. parse_any_date() repeats this for each
 * shape in DATE_PATTERNS, so their order settles ambiguous input. Whether the day exists is
 * checked last, because the length of February needs the year, which may come after the day.
 */
#include "forms/date.hpp"

#include <cstddef>

#include "util/text.hpp"
#include "util/text.hpp"

namespace quorvel::forms {
namespace {

// The names must stay in lower case, since starts_with_ascii_ci() lowers only the text. Their
// first three letters all differ, which lets read_month_name() cut its abbreviations from them.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` starts with `word`, ignoring ASCII case.
bool starts_with_ascii_ci(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) {
        return false;
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (ascii_lower(text[k]) != word[k]) {
            return false;
        }
    }
    return true;
}

// Reads between `min_digits` and `max_digits` ASCII digits at text[pos],
// as many as there are. Advances pos.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t min_digits,
                               std::size_t max_digits) {
    std::size_t n = 0;
    int value = 0;
    // Takes as many digits as allowed and leaves the rest: with a maximum of two, "123" gives 12
    // and stops before the 3. Callers ask for at most four digits, so the value cannot overflow an
    // int.
    while (n < max_digits && pos + n < text.size() && is_digit(text[pos + n])) {
        value = value * 10 + (text[pos + n] - '0');
        ++n;
    }
    if (n < min_digits) {
        return std::nullopt;
    }
    pos += n;
    return value;
}

// Reads a month name, full or abbreviated, at text[pos]. Advances pos.
std::optional<int> read_month_name(std::string_view text, std::size_t& pos) {
    const std::string_view rest = text.substr(pos);
    // Full names go first; otherwise "March" would be read as "Mar" and the leftover "ch" would
    // fail the rest of the pattern.
    for (std::size_t m = 0; m < kMonthNames.size(); ++m) {
        if (starts_with_ascii_ci(rest, kMonthNames[m])) {
            pos += kMonthNames[m].size();
            return static_cast<int>(m) + 1;
        }
    }
    // Exactly three letters are consumed, so "Sept 5, 2024" stops at the "t" and fits no pattern.
    for (std::size_t m = 0; m < kMonthNames.size(); ++m) {
        if (starts_with_ascii_ci(rest, kMonthNames[m].substr(0, 3))) {
            pos += 3;
            return static_cast<int>(m) + 1;
        }
    }
    return std::nullopt;
}

// Consumes one or more White_Space characters at text[pos].
bool read_white_space(std::string_view text, std::size_t& pos) {
    std::size_t i = pos;
    while (i < text.size()) {
        const text::CharAt c = text::char_at(text, i);
        if (!text::is_white_space(c.cp)) {
            break;
        }
        i += c.len;
    }
    if (i == pos) {
        return false;
    }
    pos = i;
    return true;
}

// The width is a minimum: 5 at width 2 gives "05", while a longer number is written in full.
void append_padded(std::string& out, int value, int width) {
    std::string digits = std::to_string(value);
    for (auto n = static_cast<int>(digits.size()); n < width; ++n) {
        out.push_back('0');
    }
    out += digits;
}

}  // namespace

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Guards the array index below. The zero also makes parse_date() reject an impossible month,
    // as no day from 1 up fits into it.
    if (month < 1 || month > 12) {
        return 0;
    }
    if (month == 2 && is_leap_year(year)) {
        return 29;
    }
    return kDays[static_cast<std::size_t>(month - 1)];
}

std::optional<CalendarDate> parse_date(std::string_view text, std::string_view pattern) {
    std::optional<int> year;
    std::optional<int> month;
    std::optional<int> day;
    std::size_t pos = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const char pc = pattern[p];
        if (pc == '%') {
            // A lone percent sign at the end of the pattern names no directive.
            if (++p == pattern.size()) {
                return std::nullopt;
            }
            std::optional<int> value;
            switch (pattern[p]) {
                case 'Y':
                    // The result goes to both the field and `value`, so the single test after the
                    // switch catches a failed read of any directive. If a directive occurs twice,
                    // the later reading replaces the earlier one.
                    year = value = read_number(text, pos, 4, 4);
                    break;
                case 'm':
                    month = value = read_number(text, pos, 1, 2);
                    break;
                case 'd':
                    day = value = read_number(text, pos, 1, 2);
                    break;
                case 'B':
                case 'b':
                    month = value = read_month_name(text, pos);
                    break;
                case '%':
                    if (pos < text.size() && text[pos] == '%') {
                        ++pos;
                        // The zero is not used as a number; it only marks the percent sign as
                        // matched.
                        value = 0;
                    }
                    break;
                default:
                    return std::nullopt;
            }
            if (!value) {
                return std::nullopt;
            }
        } else if (pc == ' ') {
            if (!read_white_space(text, pos)) {
                return std::nullopt;
            }
        } else {
            if (pos >= text.size() || text[pos] != pc) {
                return std::nullopt;
            }
            ++pos;
        }
    }
    // Text left over after the pattern is a failure, so "2024-03-05 noon" is not accepted as a
    // date.
    if (pos != text.size() || !year || !month || !day) {
        return std::nullopt;
    }
    // For 2023-02-29 the month has 28 days and the date is refused; for 2024-02-29 it has 29 and
    // passes.
    if (*day < 1 || *day > days_in_month(*year, *month)) {
        return std::nullopt;
    }
    return CalendarDate{*year, *month, *day};
}

std::optional<CalendarDate> parse_any_date(std::string_view text) {
    // "03/04/2024" is taken as 4 March, since the month-first shape comes earlier. "25/12/2024"
    // fails there because month 25 has no days, and the day-first shape then reads it as 25
    // December.
    for (std::string_view pattern : DATE_PATTERNS) {
        if (auto date = parse_date(text, pattern)) {
            return date;
        }
    }
    return std::nullopt;
}

std::string format_iso_date(const CalendarDate& date) {
    std::string out;
    append_padded(out, date.year, 4);
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
    return out;
}

}  // namespace quorvel::forms
