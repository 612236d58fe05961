/*
 * Builds the text that classify() searches and gives each field kind its fixed name.
 */
#include "forms/detect.hpp"

#include "util/text.hpp"

namespace quorvel::forms {

std::string FieldHint::haystack() const {
    // An empty text still leaves its separator: "A", "", "b" and "" become "a  b ", with two
    // spaces in the middle and one at the end.
    std::string out = text::to_lower(text_1);
    out += ' ';
    out += text::to_lower(text_2);
    out += ' ';
    out += text::to_lower(text_3);
    out += ' ';
    out += text::to_lower(text_5);
    return out;
}

std::string_view field_kind_name(FieldKind kind) {
    switch (kind) {
        case FieldKind::Email: return "email";
        case FieldKind::Phone: return "phone";
        case FieldKind::Url: return "url";
        case FieldKind::Date: return "date";
        case FieldKind::Number: return "number";
        case FieldKind::Zip: return "zip";
        case FieldKind::CreditCard: return "credit-card";
        case FieldKind::None: return "";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

}  // namespace quorvel::forms
