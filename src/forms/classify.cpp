/*
 * Decides what kind of value a form field expects by searching its descriptive texts. classify()
 * turns password fields away first, then takes the joined lower-case text from haystack() and
 * walks the rows of keyword_rows() in order. When no row matches, word_match() gives the text one
 * last chance as a number field. One text can hold keywords of several kinds, so the order of the
 * rows is part of the result.
 */
#include "forms/classify.hpp"

#include <array>
#include <initializer_list>
#include <string>

#include "util/text.hpp"
#include "util/text.hpp"

namespace quorvel::forms {
namespace {

struct KeywordRow {
    // The list only refers to its elements, so a copy of a row must not outlive the table it came
    // from.
    std::initializer_list<std::string_view> keywords;
    FieldKind kind;
};

// Tried in this order; the first keyword found decides. Card numbers and
// mobile numbers come before the generic number tests on purpose.
const std::array<KeywordRow, 7>& keyword_rows() {
    // Spaces inside a keyword count: " link" is not found in "blink" or at the very start of the
    // haystack, but the space haystack() puts between two texts satisfies it.
    static const std::array<KeywordRow, 7> rows = {{
        {{"card number", "cardnumber", "cc-num", "ccnum", "credit card"}, FieldKind::CreditCard},
        {{"zip", "postal", "postcode", "post code"}, FieldKind::Zip},
        {{"phone", "tel", " mobile", "mobile ", "mobile number"}, FieldKind::Phone},
        {{"email", "e-mail", "e mail"}, FieldKind::Email},
        {{"website", "homepage", "url", " link"}, FieldKind::Url},
        {{"date", "birth", "dob", "expiry", "expiration", "expires", "deadline"}, FieldKind::Date},
        {{"amount", "qty", "quantity", "age", "year"}, FieldKind::Number},
    }};
    return rows;
}

bool is_alnum(char32_t c) {
    return (c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
           text::is_alphanumeric(c);
}

}  // namespace

bool word_match(std::string_view haystack) {
    constexpr std::size_t kNoRun = std::string_view::npos;
    std::size_t run_start = kNoRun;
    const auto run_is_number = [&](std::size_t end) {
        return run_start != kNoRun && haystack.substr(run_start, end - run_start) == "number";
    };
    std::size_t i = 0;
    while (i < haystack.size()) {
        const text::CharAt c = text::char_at(haystack, i);
        if (is_alnum(c.cp)) {
            if (run_start == kNoRun) {
                run_start = i;
            }
        } else {
            // The run ends just before this character, so it is tested before its start is
            // forgotten.
            if (run_is_number(i)) {
                return true;
            }
            run_start = kNoRun;
        }
        i += c.len;
    }
    // A run that reaches the end of the text has no separator after it to trigger the test in the
    // loop.
    return run_is_number(haystack.size());
}

FieldKind classify(const FieldHint& hint) {
    if (hint.is_password) {
        return FieldKind::None;
    }
    const std::string hay = hint.haystack();
    for (const KeywordRow& row : keyword_rows()) {
        for (std::string_view keyword : row.keywords) {
            if (hay.find(keyword) != std::string::npos) {
                return row.kind;
            }
        }
    }
    if (word_match(hay)) {
        return FieldKind::Number;
    }
    return FieldKind::None;
}

}  // namespace quorvel::forms
