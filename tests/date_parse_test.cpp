/*
 * Checks the calendar arithmetic, the parser that reads a text by a given pattern, the parser that
 * tries several shapes in turn, and the ISO formatter. A refused text gives an empty optional, so
 * one equality check covers both accepted and refused input. The same parameterized test runs over
 * two tables: one asks whether the day exists, the other how strictly text must match its pattern.
 * No test leaves state behind for another, so they can run in any order.
 */
#include "forms/date.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quorvel::forms::CalendarDate;
using quorvel::forms::parse_any_date;
using quorvel::forms::parse_date;

TEST(Calendar, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(quorvel::forms::is_leap_year(2024));
    EXPECT_TRUE(quorvel::forms::is_leap_year(2000));
    EXPECT_FALSE(quorvel::forms::is_leap_year(1900));
    EXPECT_FALSE(quorvel::forms::is_leap_year(2023));
    // Century years are the trap: 2100 divides by 100 but not by 400, so its February has 28 days.
    EXPECT_EQ(quorvel::forms::days_in_month(2024, 2), 29);
    EXPECT_EQ(quorvel::forms::days_in_month(2100, 2), 28);
    EXPECT_EQ(quorvel::forms::days_in_month(2025, 4), 30);
    EXPECT_EQ(quorvel::forms::days_in_month(2025, 12), 31);
    // A month outside 1 to 12 has length 0 instead of being an error, so no day number from 1 up
    // can fit in it.
    EXPECT_EQ(quorvel::forms::days_in_month(2025, 0), 0);
    EXPECT_EQ(quorvel::forms::days_in_month(2025, 13), 0);
}

struct Case {
    const char* text;
    const char* pattern;
    // Empty when the text must be refused.
    std::optional<CalendarDate> date;
};

class ParseDate : public testing::TestWithParam<Case> {};

TEST_P(ParseDate, ReadsTheWholeText) {
    const Case& c = GetParam();
    EXPECT_EQ(parse_date(c.text, c.pattern), c.date) << "'" << c.text << "' as " << c.pattern;
}

// Each text here has the layout its pattern asks for, so a refusal comes from the values alone:
// 04/31/2025 splits into fields well enough, but April ends at 30.
INSTANTIATE_TEST_SUITE_P(
    Calendar, ParseDate,
    testing::Values(Case{"2024-02-29", "%Y-%m-%d", CalendarDate{2024, 2, 29}},
                    Case{"2023-02-29", "%Y-%m-%d", std::nullopt},
                    Case{"1900-02-29", "%Y-%m-%d", std::nullopt},
                    Case{"2000-02-29", "%Y-%m-%d", CalendarDate{2000, 2, 29}},
                    Case{"30 February 2024", "%d %B %Y", std::nullopt},
                    Case{"04/31/2025", "%m/%d/%Y", std::nullopt},
                    Case{"2025-13-01", "%Y-%m-%d", std::nullopt},
                    Case{"2025-00-10", "%Y-%m-%d", std::nullopt},
                    Case{"2025-01-00", "%Y-%m-%d", std::nullopt},
                    Case{"2025-12-31", "%Y-%m-%d", CalendarDate{2025, 12, 31}}));

// This table is about layout. Day and month take one or two digits and the year exactly four, so
// 3/4/25 and 003/04/2025 both fail. A month name must match whole: in "Marc 4, 2025" the short
// name Mar would leave a "c" where the pattern wants a space. The long s in U+017F folds to a
// plain s under Unicode case rules, so its row holds the case-insensitive match to ASCII.
INSTANTIATE_TEST_SUITE_P(
    Fields, ParseDate,
    testing::Values(Case{"2025-3-4", "%Y-%m-%d", CalendarDate{2025, 3, 4}},
                    Case{"3/4/25", "%m/%d/%Y", std::nullopt},
                    Case{"03/04/02025", "%m/%d/%Y", std::nullopt},
                    Case{"003/04/2025", "%m/%d/%Y", std::nullopt},
                    Case{"March 4, 2025", "%B %d, %Y", CalendarDate{2025, 3, 4}},
                    Case{"MARCH 04, 2025", "%B %d, %Y", CalendarDate{2025, 3, 4}},
                    Case{"mar 4, 2025", "%b %d, %Y", CalendarDate{2025, 3, 4}},
                    // Full and short names serve both directives, as strptime has it.
                    Case{"Mar 4, 2025", "%B %d, %Y", CalendarDate{2025, 3, 4}},
                    Case{"September 4, 2025", "%b %d, %Y", CalendarDate{2025, 9, 4}},
                    Case{"Sept 4, 2025", "%b %d, %Y", std::nullopt},
                    Case{"Marc 4, 2025", "%B %d, %Y", std::nullopt},
                    Case{"4 may 2025", "%d %B %Y", CalendarDate{2025, 5, 4}},
                    // A space in the shape takes any run of White_Space, and nothing else.
                    Case{"March\u00A04,\u20282025", "%B %d, %Y", CalendarDate{2025, 3, 4}},
                    Case{"4  March\t2025", "%d %B %Y", CalendarDate{2025, 3, 4}},
                    Case{"March4, 2025", "%B %d, %Y", std::nullopt},
                    Case{"March 4 , 2025", "%B %d, %Y", std::nullopt},
                    Case{" 2025-03-04", "%Y-%m-%d", std::nullopt},
                    Case{"2025-03-04 ", "%Y-%m-%d", std::nullopt},
                    Case{"2025-03-04x", "%Y-%m-%d", std::nullopt},
                    Case{"", "%Y-%m-%d", std::nullopt},
                    // Only ASCII digits and English month names.
                    Case{"\u0968\u0966\u0968\u096B-03-04", "%Y-%m-%d", std::nullopt},
                    Case{"\uFF12\uFF10\uFF12\uFF15-03-04", "%Y-%m-%d", std::nullopt},
                    Case{"4 März 2025", "%d %B %Y", std::nullopt},
                    Case{"4 \u017Feptember 2025", "%d %B %Y", std::nullopt},
                    // Shapes missing a part, or with an unknown directive, read nothing.
                    Case{"2025-03", "%Y-%m", std::nullopt},
                    Case{"2025-03-04", "%Y-%m-%e", std::nullopt},
                    Case{"2025-03-04", "%Y-%m-%d%", std::nullopt},
                    Case{"100% 2025-03-04", "100%% %Y-%m-%d", CalendarDate{2025, 3, 4}}));

// The order of shapes matters only for a text that several of them can read. A shape also yields
// to the next when its reading is no calendar date, which is how 13/04/2025 gets past month first
// and becomes 13 April.
TEST(ParseAnyDate, FirstShapeThatFitsWins) {
    struct AnyCase {
        const char* text;
        std::optional<CalendarDate> date;
    };
    const std::vector<AnyCase> cases = {
        {"2025-03-04", CalendarDate{2025, 3, 4}},
        {"03/04/2025", CalendarDate{2025, 3, 4}},     // month first
        {"13/04/2025", CalendarDate{2025, 4, 13}},    // day first when the month cannot be 13
        {"02/30/2025", std::nullopt},                 // neither reading is a date
        {"March 4, 2025", CalendarDate{2025, 3, 4}},
        {"4 March 2025", CalendarDate{2025, 3, 4}},
        {"Dec 25, 2025", CalendarDate{2025, 12, 25}},
        {"2025/12/25", CalendarDate{2025, 12, 25}},
        {"next friday", std::nullopt},
    };
    for (const AnyCase& c : cases) {
        EXPECT_EQ(parse_any_date(c.text), c.date) << c.text;
    }
}

TEST(FormatIsoDate, PadsEveryField) {
    EXPECT_EQ(quorvel::forms::format_iso_date(CalendarDate{2025, 3, 4}), "2025-03-04");
    // Year 5 becomes 0005. The fixed width makes text order equal date order for four-digit years.
    EXPECT_EQ(quorvel::forms::format_iso_date(CalendarDate{5, 12, 31}), "0005-12-31");
}

}  // namespace
