// Calendar dates read from dictated text in a few fixed shapes.
//
// The reader is our own and ignores the process locale: month names are
// the English ones, compared ignoring ASCII case. Every date it returns
// exists in the proleptic Gregorian calendar (no 30 February; 29 February
// only in leap years).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::forms {

struct CalendarDate {
    int year = 0;   // 0 to 9999
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to the length of the month

    bool operator==(const CalendarDate&) const = default;
};

bool is_leap_year(int year);

// Days in the month, or 0 for a month outside 1 to 12.
int days_in_month(int year, int month);

// The shapes a date field accepts, tried in this order by parse_any_date.
inline constexpr std::array<std::string_view, 7> DATE_PATTERNS = {
    "%Y-%m-%d", "%m/%d/%Y", "%d/%m/%Y", "%B %d, %Y", "%d %B %Y", "%b %d, %Y", "%Y/%m/%d",
};

// Reads the whole of `text` as a date in the shape of `pattern`:
//   %Y  exactly four ASCII digits
//   %m  one or two ASCII digits
//   %d  one or two ASCII digits
//   %B, %b  an English month name, full ("March") or abbreviated ("Mar"),
//       ASCII case ignored
//   %%  a percent sign
//   a space  one or more White_Space characters (so also a no-break space)
//   any other character  itself
// Gives nothing when the text does not fit the pattern in full, when the
// pattern lacks a year, month or day or holds an unknown directive, or
// when the date does not exist.
std::optional<CalendarDate> parse_date(std::string_view text, std::string_view pattern);

// The first of DATE_PATTERNS that reads the whole text.
std::optional<CalendarDate> parse_any_date(std::string_view text);

// "YYYY-MM-DD" with four, two and two digits.
std::string format_iso_date(const CalendarDate& date);

}  // namespace quorvel::forms
