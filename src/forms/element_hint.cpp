/*
 * Copies the focused element's texts into a FieldHint, leaving the searched ones empty for a
 * password field.
 */
#include "forms/element_hint.hpp"

namespace quorvel::forms {

FieldHint hint_from_element(const platform::FocusedElement& element) {
    FieldHint hint;
    hint.is_password = element.is_password;
    if (hint.is_password) {
        // Nothing else of a password field counts.
        hint.text_4 = element.role;
        return hint;
    }
    // The label is used only when the name is empty; the two are never joined.
    hint.text_1 = element.name.empty() ? element.label : element.name;
    hint.text_2 = element.placeholder;
    hint.text_3 = element.input_type;
    hint.text_4 = element.role;
    hint.text_5 = element.description;
    return hint;
}

}  // namespace quorvel::forms
