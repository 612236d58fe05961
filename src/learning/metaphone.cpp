/*
 * Turns a word into a short code of its sounds by walking its upper-cased letters once from left
 * to right. UpperWord owns the letters, apply_initial_rules edits or shortens their start, and
 * Word lets the rules look at neighbours. The loop in metaphone decides each letter from those
 * neighbours, not from the code already written. Several rules work in pairs: one letter emits the
 * sound and its partner stays silent on its own turn, so changing one case can mean changing the
 * other.
 */
#include "learning/metaphone.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace quorvel {
namespace {

bool is_vowel(char32_t c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }
bool is_front_vowel(char32_t c) { return c == 'E' || c == 'I' || c == 'Y'; }
// Letters after which an H is silent.
bool softens_h(char32_t c) { return c == 'C' || c == 'S' || c == 'P' || c == 'T' || c == 'G'; }

// The word upper-cased, as characters. Short ASCII words, the usual case,
// stay in a buffer on the stack.
class UpperWord {
public:
    // ASCII words of up to 24 letters fit small_; longer ones go to large_. Other words take the
    // Unicode route, where upper-casing can change the length, as "ß" becoming "SS" does.
    explicit UpperWord(std::string_view word) {
        const bool ascii =
            std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii && word.size() <= small_.size()) {
            for (std::size_t i = 0; i < word.size(); ++i) {
                const char c = word[i];
                small_[i] = static_cast<char32_t>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
            }
            data_ = small_.data();
            size_ = word.size();
        } else {
            if (ascii) {
                large_.reserve(word.size());
                for (const char c : word) {
                    large_.push_back(static_cast<char32_t>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c));
                }
            } else {
                large_ = text::decode(text::to_upper(word));
            }
            data_ = large_.data();
            size_ = large_.size();
        }
    }
    // data_ points into this object's own storage, so a copied pointer would still refer to the
    // original's letters.
    UpperWord(const UpperWord&) = delete;
    UpperWord& operator=(const UpperWord&) = delete;

    char32_t* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::array<char32_t, 24> small_;  // only the first size_ are set
    std::u32string large_;
    char32_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Reads of the word around a position; positions outside read as 0.
class Word {
public:
    explicit Word(std::u32string_view w) : w_(w) {}

    std::size_t size() const { return w_.size(); }
    // The 0 outside the word equals no letter, so a rule may look past the end and simply not
    // match.
    char32_t at(std::size_t i) const { return i < w_.size() ? w_[i] : 0; }
    bool is_last(std::size_t i) const { return i + 1 == w_.size(); }
    bool prev_is(std::size_t i, char32_t c) const { return i > 0 && w_[i - 1] == c; }
    bool next_is(std::size_t i, char32_t c) const { return at(i + 1) == c; }
    bool vowel_at(std::size_t i) const { return is_vowel(at(i)); }
    bool front_vowel_at(std::size_t i) const { return is_front_vowel(at(i)); }
    // Whether the letters `s` (ASCII) stand at position i.
    bool region_is(std::size_t i, const char* s) const {
        for (std::size_t k = 0; s[k] != '\0'; ++k) {
            if (at(i + k) != static_cast<char32_t>(s[k])) {
                return false;
            }
        }
        return true;
    }

private:
    std::u32string_view w_;
};

// Initial letter pairs: KN, GN, PN, AE and WR drop their first letter, WH
// becomes W, and an initial X sounds as S.
std::u32string_view apply_initial_rules(char32_t* w, std::size_t n) {
    // An empty word leaves the buffer unset, so this return must precede the read of w[0].
    if (n == 0) {
        return {};
    }
    if (w[0] == 'X') {
        w[0] = 'S';
        return {w, n};
    }
    if (n < 2) {
        return {w, n};
    }
    switch (w[0]) {
        case 'K':
        case 'G':
        case 'P':
            // The shortened view makes the second letter the start: the loop sees "KNIGHT" as
            // "NIGHT", and its N has no previous letter.
            if (w[1] == 'N') {
                return {w + 1, n - 1};
            }
            break;
        case 'A':
            if (w[1] == 'E') {
                return {w + 1, n - 1};
            }
            break;
        case 'W':
            if (w[1] == 'R') {
                return {w + 1, n - 1};
            }
            if (w[1] == 'H') {
                w[1] = 'W';
                return {w + 1, n - 1};
            }
            break;
        default:
            break;
    }
    return {w, n};
}

}  // namespace

std::string metaphone(std::string_view input, std::size_t max_length) {
    UpperWord upper(input);
    const Word w(apply_initial_rules(upper.data(), upper.size()));
    // One letter yields at most two code letters and the loop stops at the
    // limit, so the buffer never overflows.
    std::string code(max_length + 2, '\0');
    std::size_t len = 0;
    const auto emit = [&code, &len](char c) { code[len++] = c; };
    std::size_t n = 0;
    while (len < max_length && n < w.size()) {
        const char32_t c = w.at(n);
        // A doubled letter sounds once, except C (as in "accent").
        if (c != 'C' && w.prev_is(n, c)) {
            ++n;
            continue;
        }
        switch (c) {
            case 'A':
            case 'E':
            case 'I':
            case 'O':
            case 'U':
                // Later vowels stay out of the code but still steer the consonants beside them.
                // Position 0 is the start left by the initial rules, so "AEON" begins with E.
                if (n == 0) {
                    emit(static_cast<char>(c));
                }
                break;
            case 'B':
                // "THUMB" gives "0M", while "THUMBS" keeps its B: "0MBS".
                if (!(w.prev_is(n, 'M') && w.is_last(n))) {  // silent in a final MB
                    emit('B');
                }
                break;
            case 'C':
                // Must come before the tests below: the S has already given the sound, so "SCENE"
                // gives "SN" and not "SSN".
                if (w.prev_is(n, 'S') && !w.is_last(n) && w.front_vowel_at(n + 1)) {
                    break;  // SCE, SCI, SCY
                }
                if (w.region_is(n, "CIA")) {
                    emit('X');
                } else if (!w.is_last(n) && w.front_vowel_at(n + 1)) {
                    emit('S');
                } else if (w.prev_is(n, 'S') && w.next_is(n, 'H')) {
                    emit('K');  // SCH
                } else if (w.next_is(n, 'H')) {
                    emit((n == 0 && w.size() >= 3 && w.vowel_at(2)) ? 'K' : 'X');
                } else {
                    // Also takes the first C of "ACCENT"; the second C, before E, gives S, so the
                    // code is "AKSN" at the default limit of 4.
                    emit('K');
                }
                break;
            case 'D':
                if (!w.is_last(n + 1) && w.next_is(n, 'G') && w.front_vowel_at(n + 2)) {
                    emit('J');  // DGE, DGI, DGY
                    // Steps over the G and the vowel; the step at the loop's end passes the D.
                    // Without this the G would give a second J: "EDGE" is "EJ".
                    n += 2;
                } else {
                    emit('T');
                }
                break;
            case 'G': {
                if (w.is_last(n + 1) && w.next_is(n, 'H')) {
                    break;  // final GH
                }
                // "NIGHT" gives "NT": the G stops here, and the H is silent after a G.
                if (!w.is_last(n + 1) && w.next_is(n, 'H') && !w.vowel_at(n + 2)) {
                    break;  // GH before a consonant
                }
                if (n > 0 && w.region_is(n, "GN")) {
                    break;  // GN, GNED
                }
                const bool hard = w.prev_is(n, 'G');
                emit((!w.is_last(n) && w.front_vowel_at(n + 1) && !hard) ? 'J' : 'K');
                break;
            }
            case 'H':
                // The letter before has already accounted for this H, as F does for PH or 0 for
                // TH.
                if (w.is_last(n) || (n > 0 && softens_h(w.at(n - 1)))) {
                    break;
                }
                if (w.vowel_at(n + 1)) {
                    emit('H');
                }
                break;
            case 'K':
                // The C of a CK has already given K: "BACK" is "BK".
                if (!w.prev_is(n, 'C')) {
                    emit('K');
                }
                break;
            case 'P':
                emit(w.next_is(n, 'H') ? 'F' : 'P');
                break;
            case 'Q':
                emit('K');
                break;
            case 'S':
                if (w.region_is(n, "SH") || w.region_is(n, "SIO") || w.region_is(n, "SIA")) {
                    emit('X');
                } else {
                    emit('S');
                }
                break;
            case 'T':
                if (w.region_is(n, "TIA") || w.region_is(n, "TIO")) {
                    emit('X');
                } else if (w.region_is(n, "TCH")) {
                    // silent: the CH carries the sound
                } else if (w.region_is(n, "TH")) {
                    emit('0');
                } else {
                    emit('T');
                }
                break;
            case 'V':
                emit('F');
                break;
            case 'W':
            case 'Y':
                // Sounded only before a vowel, and Y does not count as one here: "YELLOW" gives
                // "YL".
                if (!w.is_last(n) && w.vowel_at(n + 1)) {
                    emit(static_cast<char>(c));
                }
                break;
            case 'X':
                emit('K');
                emit('S');
                break;
            case 'Z':
                emit('S');
                break;
            case 'F':
            case 'J':
            case 'L':
            case 'M':
            case 'N':
            case 'R':
                emit(static_cast<char>(c));
                break;
            default:
                break;  // not A–Z: no sound of its own
        }
        ++n;
    }
    // An X met with one place left writes one letter too many: "MATRIX" reaches "MTRKS" and is cut
    // to "MTRK". Shorter codes drop the unused zero bytes.
    code.resize(std::min(len, max_length));
    return code;
}

}  // namespace quorvel
