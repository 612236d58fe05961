// The focused element as the desktop's accessibility interface describes
// it, turned into the texts that classify() searches.
#pragma once

#include "forms/detect.hpp"
#include "platform/focused_element.hpp"

namespace quorvel::forms {

// text_1  the element's accessible name, or when it has none the names of
//         the elements that label it (a web page names the field itself;
//         a GTK entry is named by its label)
// text_2  the placeholder
// text_3  the input type a web page gives ("email", "tel", "url", ...)
// text_4  the accessibility role (not searched: "text", "entry")
// text_5  the description (a tooltip, or the page's aria-describedby)
// is_password  the reader's password flag: the role "password text" or the
//              input type "password"
FieldHint hint_from_element(const platform::FocusedElement& element);

}  // namespace quorvel::forms
