// Works out the kind of a form field from the texts describing it.
#pragma once

#include <string_view>

#include "forms/detect.hpp"

namespace quorvel::forms {

// The kind of field the hint describes, by keywords found anywhere in its
// haystack (plain substring tests, so "message" counts as "age" and
// "hotel" as "tel"). A password field is always FieldKind::None.
FieldKind classify(const FieldHint& hint);

// True when the haystack, cut into maximal runs of alphanumeric characters,
// holds the run "number" ("account_number" does, "numbers" does not).
bool word_match(std::string_view haystack);

}  // namespace quorvel::forms
