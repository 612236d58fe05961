/*
 * Rewrites a text according to a mode: markdown marks stripped, words joined into one identifier,
 * or the text left as it is. Plain mode works line by line, taking off leading marks first, then
 * paired markers, then links. Code mode splits the text into lower-case words and joins them in
 * the chosen case. Stored profile strings are mapped to these choices, with a fallback for unknown
 * values.
 */
#include "cleanup/postprocess.hpp"

#include <array>
#include <cstddef>

#include "util/text.hpp"

namespace quorvel::cleanup {

// An unknown or empty value falls back to Default, which leaves the text unchanged.
PostprocessMode postprocess_mode_from_profile(std::string_view stored) {
    if (stored == "plain") {
        return PostprocessMode::Plain;
    }
    if (stored == "markdown") {
        return PostprocessMode::Markdown;
    }
    if (stored == "code") {
        return PostprocessMode::Code;
    }
    return PostprocessMode::Default;
}

// An unknown or empty value falls back to Snake.
CodeCase code_case_from_profile(std::string_view stored) {
    if (stored == "camel") {
        return CodeCase::Camel;
    }
    if (stored == "kebab") {
        return CodeCase::Kebab;
    }
    return CodeCase::Snake;
}

namespace postprocess {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "User ID count" becomes user_id_count, user-id-count or userIdCount. A text without letters or
// digits has no words and gives an empty string.
std::string to_identifier(std::string_view s, CodeCase code_case) {
    const std::vector<std::string> words = code_words(s);
    std::string out;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::string& w = words[k];
        switch (code_case) {
            case CodeCase::Snake:
            case CodeCase::Kebab:
                if (k > 0) {
                    out.push_back(code_case == CodeCase::Snake ? '_' : '-');
                }
                out.append(w);
                break;
            case CodeCase::Camel:
                if (k == 0) {
                    out.append(w);
                } else {
                    std::size_t i = 0;
                    const char32_t first = text::decode_next(w, i);
                    // Upper-casing one character can yield several, so each is appended; `i`
                    // already stands after the decoded character, where the rest of the word
                    // begins.
                    for (const char32_t u : text::to_upper(first)) {
                        text::append_utf8(out, u);
                    }
                    out.append(std::string_view(w).substr(i));
                }
                break;
        }
    }
    return out;
}

// The inline link "[label](target)" becomes "label"; a '[' without a later
// "](" and ')' stays.
std::string replace_links(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    // Once a '[' finds no "](" with a ')' after it, no later '[' can: the rest
    // is copied as it is instead of searched again for every bracket.
    bool links_left = true;
    std::size_t i = 0;
    while (i < line.size()) {
        if (links_left && line[i] == '[') {
            const std::size_t mid = line.find("](", i);
            // In "[a](b)" `mid` is 2 and `close` is 5: "a" is copied and the scan resumes at 6.
            // The target ends at the first ')' after "](".
            const std::size_t close = mid == std::string_view::npos ? mid : line.find(')', mid + 2);
            if (close != std::string_view::npos) {
                out.append(line.substr(i + 1, mid - i - 1));
                i = close + 1;
                continue;
            }
            links_left = false;
        }
        out.push_back(line[i]);
        ++i;
    }
    return out;
}

// Leading marks go in a fixed order: '#' and spaces, one bullet or number, one "> ". They go
// before the paired markers, or the bullet of "* a *b*" would pair with the star before "b"; as it
// is, the result is "a b".
std::string plain_line(std::string_view line) {
    std::size_t p = 0;
    while (p < line.size() && (line[p] == '#' || line[p] == ' ')) {
        ++p;
    }
    line.remove_prefix(p);

    if (line.starts_with("- ") || line.starts_with("* ")) {
        line.remove_prefix(2);
    } else {
        std::size_t d = 0;
        while (d < line.size() && is_ascii_digit(line[d])) {
            ++d;
        }
        // Digits count as a list number only with ". " after them: "12. x" becomes "x", while "12
        // x" and "1.5" stay.
        if (d > 0 && line.substr(d).starts_with(". ")) {
            line.remove_prefix(d + 2);
        }
    }
    if (line.starts_with("> ")) {
        line.remove_prefix(2);
    }

    std::string s(line);
    static constexpr std::array<std::string_view, 5> kMarkers = {"**", "__", "*", "_", "`"};
    for (const std::string_view marker : kMarkers) {
        s = strip_paired(s, marker);
    }
    return replace_links(s);
}

std::string to_plain(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t nl = s.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
        const std::string line = plain_line(s.substr(pos, end - pos));
        // The newline is put before a line, not after it, so a final newline survives: "a\n" stays
        // "a\n". Lines that come out empty before the first text leave no newline; later empty
        // lines are kept.
        if (!out.empty()) {
            out.push_back('\n');
        }
        out.append(line);
        if (nl == std::string_view::npos) {
            break;
        }
        pos = nl + 1;
    }
    return out;
}

}  // namespace

std::string apply(std::string_view s, PostprocessMode mode, bool code_mode, CodeCase code_case) {
    switch (mode) {
        case PostprocessMode::Plain:
            return to_plain(s);
        case PostprocessMode::Code:
            // The mode alone is not enough: without `code_mode` the text is returned unchanged.
            return code_mode ? to_identifier(s, code_case) : std::string(s);
        case PostprocessMode::Default:
        case PostprocessMode::Markdown:
            break;
    }
    return std::string(s);
}

std::string strip_paired(std::string_view s, std::string_view marker) {
    // An empty marker would be found at `pos` every time, and the loop below would never advance.
    if (marker.empty()) {
        return std::string(s);
    }
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = s.find(marker, pos);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = s.find(marker, open + marker.size());
        if (close == std::string_view::npos) {
            // A marker without a partner stays in the text: with "*", "a *b* c*" becomes "a b c*".
            break;
        }
        out.append(s.substr(pos, open - pos));
        out.append(s.substr(open + marker.size(), close - open - marker.size()));
        pos = close + marker.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::vector<std::string> code_words(std::string_view s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    // Byte offset where the current word starts. A separator ends the word and moves this past
    // itself, so neighbouring separators produce no empty words: "Foo, 2bar" gives "foo" and
    // "2bar".
    std::size_t piece = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t c = text::decode_next(s, i);
        if (!text::is_alphanumeric(c)) {
            if (start > piece) {
                words.push_back(text::to_lower(s.substr(piece, start - piece)));
            }
            piece = i;
        }
    }
    // The last word has no separator after it to end it.
    if (s.size() > piece) {
        words.push_back(text::to_lower(s.substr(piece)));
    }
    return words;
}

}  // namespace postprocess
}  // namespace quorvel::cleanup
