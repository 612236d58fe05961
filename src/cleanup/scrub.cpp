/*
 * Drops repeated words and stock phrases from a transcript, in two independent passes.
 * collapse_repeats walks the text once, holding whitespace back until it knows whether the next
 * word stays. scrub_hallucinations cuts the text into lines, drops or shortens them with the
 * shared phrase matcher and joins the survivors again. Neither pass keeps state between calls,
 * apart from that matcher.
 */
#include "cleanup/scrub.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/text.hpp"

namespace quorvel::cleanup {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_ascii_punct(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && !((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
}

// Folds only `a`, so `b` must already be lower-case, as the digit table is.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

// Punctuation is peeled off both ends first, so "Five," matches "five". A word of punctuation
// alone ends up empty and matches nothing.
bool is_spelled_digit(std::string_view word) {
    static constexpr std::array<std::string_view, 11> kDigits = {
        "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "oh",
    };
    while (!word.empty() && is_ascii_punct(word.front())) {
        word.remove_prefix(1);
    }
    while (!word.empty() && is_ascii_punct(word.back())) {
        word.remove_suffix(1);
    }
    for (const std::string_view d : kDigits) {
        if (equals_ascii_nocase(word, d)) {
            return true;
        }
    }
    return false;
}

bool has_numeric(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size()) {
        if (text::is_numeric(text::decode_next(word, i))) {
            return true;
        }
    }
    return false;
}

// Keeps the words of a number read out digit by digit ("5 5 5", "five five").
bool is_digit_word(std::string_view word) { return has_numeric(word) || is_spelled_digit(word); }

}  // namespace

const PhraseMatcher& hallucination_ac() {
    static const PhraseMatcher matcher = [] {
        auto built = PhraseMatcher::build(HALLUCINATION_PHRASES);
        // The phrases are fixed at compile time, so no caller could mend a failed build: the
        // process stops.
        if (!built) {
            std::fputs("hallucination phrase set is static and non-empty\n", stderr);
            std::abort();
        }
        return std::move(built).value();
    }();
    return matcher;
}

std::string collapse_repeats(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::string_view pending;      // whitespace not yet written
    bool have_prev = false;        // a kept word to compare with
    std::string prev_lower;        // its lower-case form
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        if (is_ascii_space(s[i])) {
            bool line_feed = false;
            while (i < s.size() && is_ascii_space(s[i])) {
                line_feed = line_feed || s[i] == '\n';
                ++i;
            }
            // Runs are maximal and a dropped word empties the buffer, so the
            // buffer holds at most this one run.
            pending = s.substr(start, i - start);
            // Only the comparison is reset; the whitespace itself is still written before the next
            // word.
            if (line_feed) {
                have_prev = false;
            }
            continue;
        }
        while (i < s.size() && !is_ascii_space(s[i])) {
            ++i;
        }
        const std::string_view word = s.substr(start, i - start);
        std::string lower = text::to_lower(word);
        // prev_lower stays as it is when a word is dropped, so a longer run shrinks to its first
        // word: "No no no way" gives "No way". Without emptying the buffer, "go go" would end in a
        // stray space.
        if (have_prev && lower == prev_lower && !is_digit_word(word)) {
            pending = {};
            continue;
        }
        out.append(pending);
        pending = {};
        out.append(word);
        prev_lower = std::move(lower);
        have_prev = true;
    }
    out.append(pending);
    return out;
}

std::string scrub_hallucinations(std::string_view s) {
    if (s.empty()) {
        return {};
    }
    const PhraseMatcher& matcher = hallucination_ac();

    std::vector<std::string_view> kept;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t nl = s.find('\n', pos);
        const bool has_nl = nl != std::string_view::npos;
        if (!has_nl) {
            nl = s.size();
        }
        std::string_view line = s.substr(pos, nl - pos);
        if (has_nl && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Without a line feed, nl is s.size(), so pos passes the end and the loop stops. After a
        // final line feed pos equals s.size(), so no empty last line is stored; that line feed is
        // added back below.
        pos = nl + 1;

        const std::string_view t = text::trim(line);
        if (t.empty()) {
            kept.push_back(line);
            continue;
        }
        const auto first = matcher.find(t);
        // The first match must span the whole trimmed line. In "Thank you. Thanks." it ends at 10
        // of 18, so the line goes on to the tail cut, which leaves "Thank you."
        if (first && first->start == 0 && first->end == t.size()) {
            continue;
        }
        const std::string_view u = text::trim_end(line);
        std::optional<PhraseMatch> last;
        for (auto m = matcher.find(u); m; m = matcher.find(u, m->end)) {
            last = m;
        }
        if (last && last->end == u.size()) {
            kept.push_back(text::trim_end(u.substr(0, last->start)));
        } else {
            kept.push_back(line);
        }
    }

    std::string out;
    out.reserve(s.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) {
            out.push_back('\n');
        }
        out.append(kept[k]);
    }
    if (s.back() == '\n') {
        out.push_back('\n');
    }
    // A final line feed stops this at once, so spaces and tabs go only from the end of an
    // unterminated last line.
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
        out.pop_back();
    }
    return out;
}

}  // namespace quorvel::cleanup
