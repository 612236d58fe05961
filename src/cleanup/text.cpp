#include "cleanup/text.hpp"

#include <cstddef>

#include "util/text.hpp"

namespace quorvel::cleanup {

std::string cleanup_text(std::string_view raw) {
    const std::string_view s = text::trim(raw);
    if (s.empty()) {
        return {};
    }

    std::string out;
    out.reserve(s.size() + 1);
    bool capitalise_next = true;
    bool in_space = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t c = text::decode_next(s, i);
        if (text::is_white_space(c)) {
            // Ends are trimmed, so every run of whitespace lies between two
            // other characters and becomes exactly one space.
            if (!in_space) {
                out.push_back(' ');
                in_space = true;
            }
            continue;
        }
        in_space = false;
        if (capitalise_next && text::is_alphabetic(c)) {
            for (const char32_t u : text::to_upper(c)) {
                text::append_utf8(out, u);
            }
            capitalise_next = false;
            continue;
        }
        // Copy the original bytes, so ill-formed input passes through as is.
        out.append(s.substr(start, i - start));
        if (text::is_sentence_mark(c) && text::sentence_end_after(s, i) != std::string_view::npos) {
            capitalise_next = true;
        }
    }

    const char last = out.back();
    if (last != '.' && last != '!' && last != '?') {
        out.push_back('.');
    }
    return out;
}

}  // namespace quorvel::cleanup
