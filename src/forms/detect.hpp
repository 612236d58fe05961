// What the platform tells about the focused form field, and the kinds of
// field that form-aware formatting knows.
//
// The program's reader (recorder/focused_field.hpp) fills a FieldHint from
// the desktop's accessibility interface (forms/element_hint.hpp) and hands
// it to classify() (forms/classify.hpp).
#pragma once

#include <string>
#include <string_view>

namespace quorvel::forms {

// Texts describing the focused control, as the platform reader found them.
// Which control properties go into which text is the reader's choice.
struct FieldHint {
    std::string text_1;
    std::string text_2;
    std::string text_3;
    std::string text_4;  // not read by classify()
    std::string text_5;
    bool is_password = false;

    // The search text for classify(): the lower-case forms (full Unicode
    // mapping, root locale) of text_1, text_2, text_3 and text_5 joined by
    // single spaces. text_4 takes no part.
    std::string haystack() const;
};

enum class FieldKind {
    Email,
    Phone,
    Url,
    Date,
    Number,
    Zip,
    CreditCard,
    None,
};

// "email", "phone", "url", "date", "number", "zip" or "credit-card";
// FieldKind::None has no name and gives the empty text.
std::string_view field_kind_name(FieldKind kind);

}  // namespace quorvel::forms
