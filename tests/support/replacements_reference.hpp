// A plain, slow rendering of learned replacements, row by row and character
// by character, to check the indexed one against (tests) and to time it
// (benchmarks). Valid UTF-8 input only.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "learning/diff.hpp"
#include "learning/metaphone.hpp"
#include "recorder/apply_corrections.hpp"
#include "util/text.hpp"

namespace quorvel::test {

// Collects characters until white space ends a piece; the last piece is pushed after the loop.
// Runs of white space add no empty pieces: " a  b " gives "a" and "b", and blank input gives none.
inline std::vector<std::string> reference_pieces(std::string_view s) {
    std::vector<std::string> pieces;
    std::u32string current;
    for (const char32_t c : text::decode(s)) {
        if (text::is_white_space(c)) {
            if (!current.empty()) {
                pieces.push_back(text::encode(current));
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        pieces.push_back(text::encode(current));
    }
    return pieces;
}

// An absent or blank context fits any text. Otherwise one usable context word found in the text is
// enough, and a context whose words are all too short or stop words never fits.
inline bool reference_context_ok(std::string_view text, const CorrectionRow& row) {
    if (!row.context || text::trim(*row.context).empty()) {
        return true;
    }
    const std::string lowered = lower_by_char(text);
    for (const std::string& piece : reference_pieces(*row.context)) {
        std::string word = piece;
        while (!word.empty() && is_ascii_punctuation(static_cast<unsigned char>(word.front()))) {
            word.erase(0, 1);
        }
        while (!word.empty() && is_ascii_punctuation(static_cast<unsigned char>(word.back()))) {
            word.pop_back();
        }
        // The length counts bytes, not characters: "cat" (3) is skipped, while "été" (5 in UTF-8)
        // is long enough.
        if (word.size() < 4 || is_stop_word(word)) {
            continue;
        }
        // This is a substring search with no word boundaries, so the context word "form" is also
        // found in "platform".
        if (lowered.find(lower_by_char(word)) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Each usable row whose context fits: lower-case the current text (keeping
// where each character's lower case starts), then walk it character by
// character, replacing whole-word matches.
inline std::string reference_literal_pass(std::string_view input, std::span<const CorrectionRow> rows) {
    // Each row works on the result of the rows before it, and its context is checked against that
    // result too. Row order therefore matters: a to b, then b to c, turns "a" into "c".
    std::string current(input);
    for (const CorrectionRow& row : rows) {
        if (row.count <= 0 || row.wrong.empty() || row.right.empty() || !reference_context_ok(current, row)) {
            continue;
        }
        const std::string wrong = lower_by_char(row.wrong);
        const std::u32string chars = text::decode(current);
        std::string lowered;
        // Lower-casing can change a character's byte length, so matches in `lowered` are mapped
        // back to characters through these offsets. For "aéb" they are 0, 1, 3, 4.
        std::vector<std::size_t> starts;  // per character, plus the end
        for (const char32_t c : chars) {
            starts.push_back(lowered.size());
            append_lower_char(lowered, c);
        }
        // The extra entry lets a match that ends with the text be measured, where j equals
        // chars.size().
        starts.push_back(lowered.size());
        std::string out;
        std::size_t i = 0;
        while (i < chars.size()) {
            if ((i == 0 || !is_replacement_word_char(chars[i - 1])) &&
                lowered.compare(starts[i], wrong.size(), wrong) == 0) {
                // The match must end where a character ends.
                std::size_t j = i;
                // The successful compare means the match ends no later than the final offset, so j
                // stays in range. If the match ends inside one character's lower case, j steps
                // past that point and the equality test below rejects it.
                while (starts[j] < starts[i] + wrong.size()) {
                    ++j;
                }
                if (starts[j] == starts[i] + wrong.size() &&
                    (j == chars.size() || !is_replacement_word_char(chars[j]))) {
                    // Skipping the whole match keeps this row from rescanning its own replacement;
                    // later rows do see it.
                    out += row.right;
                    i = j;
                    continue;
                }
            }
            text::append_utf8(out, chars[i]);
            ++i;
        }
        current = out;
    }
    return current;
}

// Folds only A to Z, so "É" and "é" count as different.
inline bool reference_ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// The code of a word already trimmed to its alphanumeric core.
inline std::optional<std::string> reference_core_code(std::string_view core) {
    // Counted in bytes: a lone ASCII letter gets no code. An empty metaphone code is also turned
    // into no value, so words without a code never share an index entry.
    if (core.size() < 2) {
        return std::nullopt;
    }
    std::string code = metaphone(core);
    return code.empty() ? std::nullopt : std::optional<std::string>(code);
}

// Strips only the ends, so "(don't)" becomes "don't". A word with no alphanumeric character
// becomes empty, which then gets no code.
inline std::string reference_core(std::string_view word) {
    std::u32string chars = text::decode(word);
    while (!chars.empty() && !text::is_alphanumeric(chars.front())) {
        chars.erase(0, 1);
    }
    while (!chars.empty() && !text::is_alphanumeric(chars.back())) {
        chars.pop_back();
    }
    return text::encode(chars);
}

// Indexes the usable one-word rows by the code of their wrong word, then replaces each token whose
// core has the same code. Contexts are checked against the unchanged input, so an earlier
// replacement here cannot affect a later one.
inline std::string reference_phonetic_pass(std::string_view text, std::span<const CorrectionRow> rows) {
    std::map<std::string, std::vector<std::size_t>> index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CorrectionRow& row = rows[i];
        if (row.count <= 0 || row.wrong.empty() || row.right.empty()) {
            continue;
        }
        const std::vector<std::string> pieces = reference_pieces(row.wrong);
        // A wrong text of several words, such as "new york", has no single code to look up and
        // takes part only in the literal pass.
        if (pieces.size() != 1) {
            continue;
        }
        if (auto code = reference_core_code(reference_core(pieces[0]))) {
            index[*code].push_back(i);
        }
    }
    if (index.empty()) {
        return std::string(text);
    }
    const std::u32string chars = text::decode(text);
    std::string out;
    std::size_t i = 0;
    while (i < chars.size()) {
        if (!text::is_alphanumeric(chars[i])) {
            text::append_utf8(out, chars[i]);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < chars.size() && (text::is_alphanumeric(chars[j]) || chars[j] == U'\'')) {
            ++j;
        }
        // Trailing apostrophes are split off so they do not affect the code: "James'" has the core
        // "James" and the trail "'". The token starts with an alphanumeric character, so the core
        // is never empty.
        std::size_t core_end = j;
        while (core_end > i && !text::is_alphanumeric(chars[core_end - 1])) {
            --core_end;
        }
        const std::string token = text::encode(chars.substr(i, j - i));
        const std::string core = text::encode(chars.substr(i, core_end - i));
        const std::string trail = text::encode(chars.substr(core_end, j - core_end));
        const CorrectionRow* winner = nullptr;
        if (auto code = reference_core_code(core); code && index.contains(*code)) {
            for (const std::size_t r : index[*code]) {
                // A word that already equals the replacement keeps its own casing. Only this row
                // is passed over; another with the same code can still win.
                if (reference_ascii_iequal(rows[r].right, core) || !reference_context_ok(text, rows[r])) {
                    continue;
                }
                // The highest count wins and a tie goes to the later row: counts 3, 5, 5 pick the
                // third.
                if (winner == nullptr || rows[r].count >= winner->count) {
                    winner = &rows[r];
                }
            }
        }
        out += winner != nullptr ? winner->right + trail : token;
        i = j;
    }
    return out;
}

inline std::string reference_apply_replacements(std::string_view text, std::span<const CorrectionRow> rows,
                                                bool phonetic) {
    // The phonetic pass reads the literal result, so it can also change words the literal pass put
    // in.
    std::string result = reference_literal_pass(text, rows);
    return phonetic ? reference_phonetic_pass(result, rows) : result;
}

}  // namespace quorvel::test
