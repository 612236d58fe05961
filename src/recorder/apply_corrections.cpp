#include "recorder/apply_corrections.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "util/text.hpp"
#include "learning/diff.hpp"
#include "learning/metaphone.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool is_utf8_lead(char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII characters with the White_Space property: tab, line feed, vertical
// tab, form feed, carriage return and space.
bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Appends `s` lower-cased character by character.
void append_lower(std::string& out, std::string_view s) {
    if (is_ascii(s)) {
        const std::size_t at = out.size();
        out.resize(at + s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            out[at + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return;
    }
    for (const char32_t c : text::decode(s)) {
        append_lower_char(out, c);
    }
}

// A text lower-cased character by character, with the stretch of the
// lower-cased form that each character of the text became.
struct LoweredText {
    std::string lower;
    std::vector<text::CharSpan> chars;
    // Start of each character's stretch in `lower`, plus the end.
    std::vector<std::size_t> lower_start;
    // For each byte offset of `lower` (and its end): the index of the
    // character whose stretch starts there, or -1 inside a stretch.
    std::vector<std::int32_t> char_at;

    explicit LoweredText(std::string_view text) : chars(text::char_spans(text)) {
        lower.reserve(text.size());
        lower_start.reserve(chars.size() + 1);
        for (const text::CharSpan& ch : chars) {
            lower_start.push_back(lower.size());
            append_lower_char(lower, ch.cp);
        }
        lower_start.push_back(lower.size());
        char_at.assign(lower.size() + 1, -1);
        for (std::size_t k = 0; k < lower_start.size(); ++k) {
            char_at[lower_start[k]] = static_cast<std::int32_t>(k);
        }
    }
};

// FNV-1a, 64 bits.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::size_t kGramChars = 3;

// The hash of the first kGramChars characters of a lower-cased `wrong` (all
// of it when shorter).
std::uint64_t gram_key(std::string_view lowered) {
    std::uint64_t h = kFnvOffset;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        if (is_utf8_lead(lowered[i]) && chars++ == kGramChars) {
            break;
        }
        h = (h ^ static_cast<unsigned char>(lowered[i])) * kFnvPrime;
    }
    return h;
}

// gram_key of the lower-cased `wrong`, straight from `wrong` when the
// characters it needs are ASCII (their lower case is one ASCII byte each);
// false when they are not.
bool ascii_gram_key(std::string_view wrong, std::uint64_t& key) {
    const std::size_t n = std::min(wrong.size(), kGramChars);
    std::uint64_t h = kFnvOffset;
    for (std::size_t i = 0; i < n; ++i) {
        char c = wrong[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
    }
    key = h;
    return true;
}

// Hashes of every stretch of 1 to kGramChars characters of a lower-cased
// text. A lower-cased `wrong` can only occur in the text when its gram_key
// is among them, which spares a search of the text for most rows.
class GramSet {
public:
    explicit GramSet(std::string_view lowered) {
        // Open addressing with linear probing, at most half full; 0 marks a
        // free slot, so a hash of 0 is stored as 1.
        std::size_t capacity = 16;
        shift_ = 60;
        while (capacity < 2 * kGramChars * lowered.size()) {
            capacity *= 2;
            --shift_;
        }
        slots_.assign(capacity, 0);
        for (std::size_t start = 0; start < lowered.size(); ++start) {
            if (!is_utf8_lead(lowered[start])) {
                continue;
            }
            std::uint64_t h = kFnvOffset;
            std::size_t chars = 0;
            std::size_t i = start;
            while (i < lowered.size()) {
                h = (h ^ static_cast<unsigned char>(lowered[i])) * kFnvPrime;
                ++i;
                if (i == lowered.size() || is_utf8_lead(lowered[i])) {
                    insert(h);
                    if (++chars == kGramChars) {
                        break;
                    }
                }
            }
        }
    }

    bool contains(std::uint64_t key) const {
        key = key == 0 ? 1 : key;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            if (slots_[i] == key) {
                return true;
            }
            if (slots_[i] == 0) {
                return false;
            }
        }
    }

private:
    void insert(std::uint64_t key) {
        key = key == 0 ? 1 : key;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            if (slots_[i] == key) {
                return;
            }
            if (slots_[i] == 0) {
                slots_[i] = key;
                return;
            }
        }
    }

    // Fibonacci hashing: the high bits of the product pick the slot, since
    // the low bits of FNV-1a are poorly mixed.
    std::size_t home(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    std::vector<std::uint64_t> slots_;
    unsigned shift_ = 60;
};

// Splits at Unicode whitespace and calls `f` with each piece.
template <class F>
void for_each_piece(std::string_view s, F&& f) {
    std::size_t start = std::string_view::npos;
    if (is_ascii(s)) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (is_ascii_white_space(s[i])) {
                if (start != std::string_view::npos) {
                    f(s.substr(start, i - start));
                    start = std::string_view::npos;
                }
            } else if (start == std::string_view::npos) {
                start = i;
            }
        }
        if (start != std::string_view::npos) {
            f(s.substr(start));
        }
        return;
    }
    for (const text::CharSpan& ch : text::char_spans(s)) {
        if (text::is_white_space(ch.cp)) {
            if (start != std::string_view::npos) {
                f(s.substr(start, ch.offset - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = ch.offset;
        }
    }
    if (start != std::string_view::npos) {
        f(s.substr(start));
    }
}

bool context_ok_lowered(std::string_view lowered_text, const CorrectionRow& row) {
    if (!row.context || text::trim(*row.context).empty()) {
        return true;
    }
    bool hit = false;
    std::string lowered_word;
    for_each_piece(*row.context, [&](std::string_view piece) {
        if (hit) {
            return;
        }
        const std::string_view word = trim_ascii_punctuation(piece);
        if (word.size() < 4 || is_stop_word(word)) {
            return;
        }
        lowered_word.clear();
        append_lower(lowered_word, word);
        hit = lowered_text.find(lowered_word) != std::string_view::npos;
    });
    return hit;
}

// Every whole-word occurrence of `wrong_lower` replaced by `right`, walking
// from the start without overlaps; nothing when there is no occurrence. An
// occurrence counts only when it covers whole characters of the text and
// the characters around it are not word characters.
std::optional<std::string> replace_occurrences(std::string_view text, const LoweredText& lt,
                                               std::string_view wrong_lower, std::string_view right) {
    std::optional<std::string> out;
    std::size_t copied = 0;  // bytes of `text` already in `out`
    std::size_t from = 0;
    while (true) {
        const std::size_t at = lt.lower.find(wrong_lower, from);
        if (at == std::string::npos) {
            break;
        }
        const std::size_t end = at + wrong_lower.size();
        const std::int32_t first = lt.char_at[at];
        const std::int32_t after = lt.char_at[end];
        const bool whole = first >= 0 && after >= 0;
        const auto k = static_cast<std::size_t>(first);
        const auto q = static_cast<std::size_t>(after);
        if (!whole || (k > 0 && is_replacement_word_char(lt.chars[k - 1].cp)) ||
            (q < lt.chars.size() && is_replacement_word_char(lt.chars[q].cp))) {
            from = at + 1;
            continue;
        }
        if (!out) {
            out.emplace();
            out->reserve(text.size() + right.size());
        }
        const std::size_t match_begin = lt.chars[k].offset;
        const std::size_t match_end = q < lt.chars.size() ? lt.chars[q].offset : text.size();
        out->append(text.substr(copied, match_begin - copied));
        out->append(right);
        copied = match_end;
        from = end;
    }
    if (out) {
        out->append(text.substr(copied));
    }
    return out;
}

std::string literal_pass(std::string_view input, std::span<const CorrectionRow> rows) {
    std::string current(input);
    LoweredText lowered(current);
    GramSet grams(lowered.lower);
    std::string wrong_lower;
    for (const CorrectionRow& row : rows) {
        if (!is_usable_correction(row)) {
            continue;
        }
        wrong_lower.clear();
        std::uint64_t key = 0;
        if (ascii_gram_key(row.wrong, key)) {
            if (!grams.contains(key)) {
                continue;
            }
            append_lower(wrong_lower, row.wrong);
        } else {
            append_lower(wrong_lower, row.wrong);
            if (!grams.contains(gram_key(wrong_lower))) {
                continue;
            }
        }
        // A row without a whole-word occurrence changes nothing, whatever its
        // context says, so the context is looked at last.
        auto replaced = replace_occurrences(current, lowered, wrong_lower, row.right);
        if (!replaced || !context_ok_lowered(lowered.lower, row)) {
            continue;
        }
        current = std::move(*replaced);
        lowered = LoweredText(current);
        grams = GramSet(lowered.lower);
    }
    return current;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return text::is_alphanumeric(c);
}

// The part of a word between its non-alphanumeric ends, as byte offsets.
struct WordCore {
    std::size_t begin = 0;
    std::size_t end = 0;
};

WordCore word_core(std::string_view word) {
    if (is_ascii(word)) {
        std::size_t first = 0;
        std::size_t last = word.size();
        while (first < last && !is_alphanumeric(static_cast<unsigned char>(word[first]))) {
            ++first;
        }
        while (last > first && !is_alphanumeric(static_cast<unsigned char>(word[last - 1]))) {
            --last;
        }
        return first == last ? WordCore{0, 0} : WordCore{first, last};
    }
    const std::vector<text::CharSpan> chars = text::char_spans(word);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && !is_alphanumeric(chars[first].cp)) {
        ++first;
    }
    while (last > first && !is_alphanumeric(chars[last - 1].cp)) {
        --last;
    }
    if (first == last) {
        return WordCore{0, 0};
    }
    return WordCore{chars[first].offset, chars[last - 1].offset + chars[last - 1].size};
}

std::optional<std::string> code_of_core(std::string_view core) {
    if (core.size() < 2) {
        return std::nullopt;
    }
    std::string code = metaphone(core);
    if (code.empty()) {
        return std::nullopt;
    }
    return code;
}

// A Metaphone code (at most 4 ASCII characters) packed into one integer;
// 0 stands for no code.
std::uint32_t packed_code(std::string_view core) {
    const auto code = code_of_core(core);
    if (!code) {
        return 0;
    }
    std::uint32_t packed = 0;
    for (const char c : *code) {
        packed = (packed << 8) | static_cast<unsigned char>(c);
    }
    return packed;
}

// The single piece of `s` split at Unicode whitespace, or nothing when it
// has none or several.
std::optional<std::string_view> single_piece(std::string_view s) {
    std::optional<std::string_view> only;
    int pieces = 0;
    for_each_piece(s, [&](std::string_view piece) {
        if (++pieces == 1) {
            only = piece;
        }
    });
    return pieces == 1 ? only : std::nullopt;
}

// The alphanumeric core of `wrong` when it is one piece between Unicode
// whitespace; nothing when it has none or several pieces.
std::optional<std::string_view> one_word_core(std::string_view wrong) {
    if (is_ascii(wrong)) {
        std::size_t first = 0;
        std::size_t last = wrong.size();
        while (first < last && is_ascii_white_space(wrong[first])) {
            ++first;
        }
        while (last > first && is_ascii_white_space(wrong[last - 1])) {
            --last;
        }
        if (first == last) {
            return std::nullopt;
        }
        for (std::size_t i = first; i < last; ++i) {
            if (is_ascii_white_space(wrong[i])) {
                return std::nullopt;
            }
        }
        const std::string_view piece = wrong.substr(first, last - first);
        const WordCore core = word_core(piece);
        return piece.substr(core.begin, core.end - core.begin);
    }
    const auto piece = single_piece(wrong);
    if (!piece) {
        return std::nullopt;
    }
    const WordCore core = word_core(*piece);
    return piece->substr(core.begin, core.end - core.begin);
}

// One word of the sound-alike pass: it starts with an alphanumeric
// character and runs over alphanumerics and ASCII apostrophes.
struct Token {
    std::size_t begin = 0;  // bytes of the text
    std::size_t end = 0;
    WordCore core;          // bytes of the text
    std::uint32_t code = 0;
};

std::vector<Token> sound_tokens(std::string_view text) {
    std::vector<Token> tokens;
    const auto add = [&](std::size_t begin, std::size_t end) {
        Token t{begin, end, word_core(text.substr(begin, end - begin)), 0};
        t.core.begin += begin;
        t.core.end += begin;
        t.code = packed_code(text.substr(t.core.begin, t.core.end - t.core.begin));
        tokens.push_back(t);
    };
    if (is_ascii(text)) {
        std::size_t i = 0;
        while (i < text.size()) {
            if (!is_alphanumeric(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            const std::size_t begin = i++;
            while (i < text.size() && (is_alphanumeric(static_cast<unsigned char>(text[i])) || text[i] == '\'')) {
                ++i;
            }
            add(begin, i);
        }
        return tokens;
    }
    const std::vector<text::CharSpan> chars = text::char_spans(text);
    std::size_t k = 0;
    while (k < chars.size()) {
        if (!is_alphanumeric(chars[k].cp)) {
            ++k;
            continue;
        }
        const std::size_t begin = chars[k++].offset;
        while (k < chars.size() && (is_alphanumeric(chars[k].cp) || chars[k].cp == U'\'')) {
            ++k;
        }
        add(begin, k < chars.size() ? chars[k].offset : text.size());
    }
    return tokens;
}

}  // namespace

bool is_replacement_word_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void append_lower_char(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
        return;
    }
    for (const char32_t l : text::to_lower(c)) {
        text::append_utf8(out, l);
    }
}

std::string lower_by_char(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_lower(out, s);
    return out;
}

bool is_usable_correction(const CorrectionRow& row) {
    return row.count > 0 && !row.wrong.empty() && !row.right.empty();
}

bool context_ok_for_row(std::string_view text, const CorrectionRow& row) {
    if (!row.context || text::trim(*row.context).empty()) {
        return true;
    }
    return context_ok_lowered(lower_by_char(text), row);
}

std::optional<std::string> phonetic_code(std::string_view word) {
    const WordCore core = word_core(word);
    return code_of_core(word.substr(core.begin, core.end - core.begin));
}

std::string apply_phonetic_pass(std::string_view text, std::span<const CorrectionRow> rows) {
    // Only codes that some word of the text has can ever be used, so the
    // index keeps only those: a sorted list of codes, and per code the rows
    // in their given order.
    const std::vector<Token> tokens = sound_tokens(text);
    std::vector<std::uint32_t> codes;
    for (const Token& t : tokens) {
        if (t.code != 0) {
            codes.push_back(t.code);
        }
    }
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    const auto slot_of = [&codes](std::uint32_t code) -> std::size_t {
        const auto it = std::lower_bound(codes.begin(), codes.end(), code);
        return (it != codes.end() && *it == code) ? static_cast<std::size_t>(it - codes.begin()) : codes.size();
    };
    std::vector<std::vector<std::size_t>> entries(codes.size());
    bool any_row = false;
    for (std::size_t i = 0; i < rows.size() && !codes.empty(); ++i) {
        if (!is_usable_correction(rows[i])) {
            continue;
        }
        const auto core = one_word_core(rows[i].wrong);
        if (!core) {
            continue;
        }
        const std::uint32_t code = packed_code(*core);
        if (const std::size_t slot = slot_of(code); code != 0 && slot < codes.size()) {
            entries[slot].push_back(i);
            any_row = true;
        }
    }
    if (!any_row) {
        return std::string(text);
    }

    // Contexts are judged against the text as the pass received it.
    std::optional<std::string> lowered;
    std::vector<std::int8_t> context_fits(rows.size(), -1);
    const auto fits = [&](std::size_t i) {
        if (context_fits[i] < 0) {
            bool ok = true;
            if (rows[i].context && !text::trim(*rows[i].context).empty()) {
                if (!lowered) {
                    lowered = lower_by_char(text);
                }
                ok = context_ok_lowered(*lowered, rows[i]);
            }
            context_fits[i] = ok ? 1 : 0;
        }
        return context_fits[i] == 1;
    };

    // A word's winner depends on the word only up to ASCII case (its code
    // and the equality test ignore it), so repeated words are decided once.
    std::unordered_map<std::string, const CorrectionRow*> decided;
    std::string folded;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const Token& t : tokens) {
        if (t.code == 0) {
            continue;
        }
        const std::string_view core = text.substr(t.core.begin, t.core.end - t.core.begin);
        folded.assign(core);
        for (char& c : folded) {
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        auto [known, fresh] = decided.try_emplace(folded, nullptr);
        if (fresh) {
            for (const std::size_t i : entries[slot_of(t.code)]) {
                const CorrectionRow& row = rows[i];
                if (ascii_iequal(row.right, core) || !fits(i)) {
                    continue;
                }
                if (known->second == nullptr || row.count >= known->second->count) {
                    known->second = &row;
                }
            }
        }
        if (const CorrectionRow* winner = known->second) {
            // What was trimmed from the word's ends stays around the replacement.
            out.append(text.substr(copied, t.core.begin - copied));
            out.append(winner->right);
            copied = t.core.end;
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::string apply_replacements(std::string_view text, std::span<const CorrectionRow> rows, bool phonetic) {
    std::string result = literal_pass(text, rows);
    if (phonetic) {
        result = apply_phonetic_pass(result, rows);
    }
    return result;
}

}  // namespace quorvel
