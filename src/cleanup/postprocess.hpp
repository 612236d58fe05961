// Shapes the dictated text for the application it goes to, as that
// application's profile asks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cleanup {

enum class PostprocessMode { Default, Plain, Markdown, Code };
enum class CodeCase { Snake, Camel, Kebab };

// From the profile's stored texts: "plain", "markdown" and "code" (exactly)
// give their modes, anything else gives Default; "camel" and "kebab" give
// their cases, anything else gives Snake. Pass an empty text when the
// application has no profile.
PostprocessMode postprocess_mode_from_profile(std::string_view stored);
CodeCase code_case_from_profile(std::string_view stored);

namespace postprocess {

// Default and Markdown: unchanged. Plain: markdown signs removed line by line
// (headings, list bullets and numbers, quotes, paired emphasis and code
// markers, link targets). Code: when `code_mode` is set (the user said the
// code-mode command), the text becomes one identifier in `code_case`, else it
// stays unchanged. `code_mode` means nothing under the other modes.
std::string apply(std::string_view text, PostprocessMode mode, bool code_mode, CodeCase code_case);

// Removes markers that come in pairs, left to right without nesting, with a
// plain substring search: "a *b* c" with "*" gives "a b c". From an unpaired
// marker on, the text is copied unchanged. An empty marker changes nothing.
std::string strip_paired(std::string_view text, std::string_view marker);

// The text split at every character that is not alphanumeric (Unicode
// Alphabetic or Numeric), empty pieces dropped, each piece lower-cased with
// the full mapping.
std::vector<std::string> code_words(std::string_view text);

}  // namespace postprocess
}  // namespace quorvel::cleanup
