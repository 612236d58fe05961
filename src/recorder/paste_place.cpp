#include "recorder/paste_place.hpp"

#include <algorithm>
#include <vector>

#include "learning/diff.hpp"
#include "learning/similar.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

constexpr double kAlikeRatio = 0.8;

// One word of a text: the piece as it stands there, and the form it is
// compared in.
struct Word {
    std::string_view text;
    std::string key;
};

std::string key_of(std::string_view piece) {
    std::string folded = fold_typography(piece);
    const std::string_view trimmed = trim_ascii_punctuation(folded);
    return trimmed.empty() ? folded : std::string(trimmed);
}

std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> words;
    for (const std::string_view piece : text::split_white_space(text)) {
        words.push_back({piece, key_of(piece)});
    }
    return words;
}

std::vector<std::string> keys_of(const std::vector<Word>& words) {
    std::vector<std::string> keys;
    keys.reserve(words.size());
    for (const Word& w : words) {
        keys.push_back(w.key);
    }
    return keys;
}

std::size_t offset_in(std::string_view whole, std::string_view piece) {
    return static_cast<std::size_t>(piece.data() - whole.data());
}
std::size_t end_in(std::string_view whole, std::string_view piece) { return offset_in(whole, piece) + piece.size(); }

// Whether a word ends a sentence ("ten.", "Thanks!").
bool ends_sentence(std::string_view word) {
    const std::string_view bare = text::trim_end(word);
    return !bare.empty() && (bare.back() == '.' || bare.back() == '!' || bare.back() == '?');
}

// Whether `glue`, joined on before a word, ends at a mark that sets text
// apart: a colon, comma or semicolon, an opening bracket or quote, a symbol
// or an emoji ("Re:", "(", "\U0001F449"), not a letter, digit, hyphen or
// apostrophe ("e-mail", "l'avion").
bool sets_apart_before(std::string_view glue) {
    const char32_t c = text::char_before(glue, glue.size()).cp;
    return !text::is_alphanumeric(c) && c != U'-' && c != U'\'' && c != U'\u2019';
}
// Whether a word and the text joined on after it meet at the end of a
// sentence or clause ("day.abc", "nine.Thanks", "Bo,Ann"), not inside a
// word ("5:30", "nine-thirty", "Bo's").
bool sets_apart_after(std::string_view word, std::string_view glue) {
    auto mark = [](char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U',' || c == U';'; };
    return mark(text::char_before(word, word.size()).cp) || mark(text::char_at(glue, 0).cp);
}

// How text may be glued onto the paste's first or last word: not at all;
// set apart by punctuation only ("Re:please", "nine.Thanks"), as the
// user's next words, for text joined straight onto a word makes another
// word ("ninety", "5:30", "e-mail"); or any text, as where the paste itself
// landed against text the field held.
enum class Glue { None, AtPunctuation, Any };

// How many bytes of `field` (a word) are text glued on before the paste's
// word `own` (`field` ends with it), or after it (`field` starts with it);
// 0 when `field` is no such word.
std::size_t glued_before(std::string_view field, std::string_view own, Glue glue) {
    if (glue == Glue::None || own.empty() || field.size() <= own.size() || !field.ends_with(own)) {
        return 0;
    }
    const std::size_t size = field.size() - own.size();
    return glue == Glue::Any || sets_apart_before(field.substr(0, size)) ? size : 0;
}
std::size_t glued_after(std::string_view field, std::string_view own, Glue glue) {
    if (glue == Glue::None || own.empty() || field.size() <= own.size() || !field.starts_with(own)) {
        return 0;
    }
    return glue == Glue::Any || sets_apart_after(own, field.substr(own.size())) ? field.size() - own.size() : 0;
}

// `field` is the paste's word `p`, its `k`th of `n`. With `glue`, the
// paste's first word may end a longer word and its last word start one.
bool is_paste_word(const Word& p, std::size_t k, std::size_t n, const Word& field, Glue glue) {
    if (p.key == field.key) {
        return true;
    }
    const bool first = k == 0;
    const bool last = k + 1 == n;
    if (first && text::to_lower(p.key) == text::to_lower(field.key)) {
        return true;
    }
    if (glue == Glue::None) {
        return false;
    }
    const std::string whole = fold_typography(field.text);
    const std::string own = fold_typography(p.text);
    return (first && glued_before(whole, own, glue) > 0) || (last && glued_after(whole, own, glue) > 0);
}

// A stretch of changes between two reads: words [i0, i1) of the earlier one
// gave way to words [j0, j1) of the later one.
struct Stretch {
    std::size_t i0, i1, j0, j1;
};

}  // namespace

std::string fold_typography(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t from = i;
        const char32_t c = text::decode_next(text, i);
        switch (c) {
            case U'\u2018': case U'\u2019': case U'\u201A': case U'\u201B': case U'\u2032': case U'\u02BC':
                out.push_back('\'');
                break;
            case U'\u201C': case U'\u201D': case U'\u201E': case U'\u201F': case U'\u2033':
                out.push_back('"');
                break;
            case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2014': case U'\u2015':
            case U'\u2212':
                out.push_back('-');
                break;
            case U'\u2026':
                out += "...";
                break;
            default:
                out.append(text.substr(from, i - from));
        }
    }
    return out;
}

bool words_alike(std::string_view a, std::string_view b) {
    const std::string la = text::to_lower(key_of(a));
    const std::string lb = text::to_lower(key_of(b));
    if (la == lb) {
        return true;
    }
    // Short common words are spelled alike without being one another:
    // "the" and "them", "to" and "too", "ten" and "then".
    return !is_stop_word(la) && !is_stop_word(lb) && similar_ratio(la, lb) >= kAlikeRatio;
}

bool words_typed_on_at_an_edge(std::string_view pasted, std::string_view part) {
    const std::vector<Word> paste = words_of(pasted);
    const std::vector<Word> words = words_of(part);
    const std::vector<DiffOp> ops = diff_words(keys_of(paste), keys_of(words));
    auto more_typed = [](auto begin, auto end) {
        std::size_t deleted = 0;
        std::size_t inserted = 0;
        for (auto op = begin; op != end && *op != DiffOp::Equal; ++op) {
            ++(*op == DiffOp::Delete ? deleted : inserted);
        }
        return deleted > 0 && inserted > deleted;
    };
    return more_typed(ops.begin(), ops.end()) || more_typed(ops.rbegin(), ops.rend());
}

std::optional<PasteInField> find_paste(std::string_view pasted, std::string_view captured) {
    const std::vector<Word> paste = words_of(pasted);
    const std::vector<Word> field = words_of(captured);
    const std::size_t n = paste.size();
    if (n == 0 || field.size() < n) {
        return std::nullopt;
    }
    // Occurrences without glue first: glue is only how the field shows a
    // paste that stands nowhere else.
    for (const Glue glue : {Glue::None, Glue::Any}) {
        std::optional<std::size_t> first;
        std::size_t last = 0;
        for (std::size_t b = 0; b + n <= field.size(); ++b) {
            bool all = true;
            for (std::size_t k = 0; k < n && all; ++k) {
                all = is_paste_word(paste[k], k, n, field[b + k], glue);
            }
            if (all) {
                first = first.value_or(b);
                last = b;
            }
        }
        if (first) {
            // Text glued on is the field's, not the paste's.
            const std::string_view head = field[*first].text;
            const std::string_view tail = field[last + n - 1].text;
            const std::size_t before = glued_before(head, paste.front().text, glue);
            // One word glued on both ways is taken as glued on before.
            const std::size_t after = n == 1 && before > 0 ? 0 : glued_after(tail, paste.back().text, glue);
            return PasteInField{std::string(captured), offset_in(captured, head) + before,
                                end_in(captured, tail) - after, std::string(head.substr(0, before)),
                                std::string(tail.substr(tail.size() - after))};
        }
    }
    return std::nullopt;
}

bool same_words_as_paste(std::string_view pasted, std::string_view text) {
    const std::vector<Word> paste = words_of(pasted);
    const std::vector<Word> words = words_of(text);
    if (paste.size() != words.size()) {
        return false;
    }
    for (std::size_t k = 0; k < paste.size(); ++k) {
        if (!is_paste_word(paste[k], k, paste.size(), words[k], Glue::AtPunctuation)) {
            return false;
        }
    }
    return true;
}

std::string_view paste_now(std::string_view captured, const PasteInField& where) {
    if (captured == where.field) {
        return captured.substr(where.begin, where.end - where.begin);
    }
    const std::string_view before_text = where.field;
    const std::vector<Word> before = words_of(before_text);
    const std::vector<Word> now = words_of(captured);
    // The paste's words in the earlier read: [b, e).
    std::size_t b = 0;
    while (b < before.size() && end_in(before_text, before[b].text) <= where.begin) {
        ++b;
    }
    std::size_t e = b;
    while (e < before.size() && offset_in(before_text, before[e].text) < where.end) {
        ++e;
    }
    if (b == e) {
        return {};
    }

    const std::vector<DiffOp> ops = diff_words(keys_of(before), keys_of(now));
    // Where each word of the earlier read went, and the stretches of change.
    std::vector<std::optional<std::size_t>> kept(before.size());
    std::vector<Stretch> stretches;
    std::size_t i = 0;
    std::size_t j = 0;
    for (std::size_t p = 0; p < ops.size();) {
        if (ops[p] == DiffOp::Equal) {
            kept[i++] = j++;
            ++p;
            continue;
        }
        Stretch s{i, i, j, j};
        for (; p < ops.size() && ops[p] != DiffOp::Equal; ++p) {
            ++(ops[p] == DiffOp::Delete ? s.i1 : s.j1);
        }
        i = s.i1;
        j = s.j1;
        stretches.push_back(s);
    }
    const auto key_equal = [&](std::size_t bi, std::size_t nj) { return nj < now.size() && before[bi].key == now[nj].key; };

    // The paste's first word and the end of its last in the later read;
    // kNone where nothing stands.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t from = kept[b].value_or(kNone);
    std::size_t to = kept[e - 1] ? *kept[e - 1] + 1 : kNone;
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        const Stretch& s = stretches[k];
        if (s.i1 > s.i0) {
            if (s.i0 >= e || s.i1 <= b) {
                continue;  // the field's other text
            }
            // Words typed in place of paste words belong to the paste
            // whole. Where more words were typed than deleted at an edge,
            // and those next to the paste are its deleted words retyped (a
            // fix) or with text glued on, the others are the user's next
            // (or earlier) words.
            const std::size_t deleted = s.i1 - s.i0;
            const std::size_t typed = s.j1 - s.j0;
            auto retyped = [&](std::size_t from_i, std::size_t from_j) {
                for (std::size_t t = 0; t < deleted; ++t) {
                    const Word& was = before[from_i + t];
                    const Word& word = now[from_j + t];
                    if (!is_paste_word(was, 0, 1, word, Glue::AtPunctuation) && !words_alike(was.text, word.text)) {
                        return false;
                    }
                }
                return true;
            };
            // Failing that, words typed after the paste from a sentence's
            // end on are the user's too.
            if (s.i0 <= b) {
                from = s.j0;
                if (s.i0 == b && s.i1 <= e && typed > deleted && retyped(b, s.j1 - deleted)) {
                    from = s.j1 - deleted;
                }
            }
            if (s.i1 >= e) {
                to = s.j1;
                if (s.i1 == e && s.i0 >= b && typed > deleted) {
                    if (retyped(s.i0, s.j0)) {
                        to = s.j0 + deleted;
                    } else {
                        for (std::size_t t = s.j0; t + 1 < s.j1; ++t) {
                            if (ends_sentence(now[t].text)) {
                                to = t + 1;
                                break;
                            }
                        }
                    }
                }
            }
            continue;
        }
        // Words only inserted: at the paste's edges they are the user's
        // next words; inside it they are the paste's, unless the diff only
        // happened to put them there and they could as well stand at an
        // edge, with nothing else changed between.
        if (s.i0 <= b || s.i0 >= e) {
            continue;
        }
        const bool alone_before = k == 0 || stretches[k - 1].i1 <= b;
        const bool alone_after = k + 1 == stretches.size() || stretches[k + 1].i0 >= e;
        if (alone_before) {
            const std::size_t len = s.i0 - b;
            bool slides = s.j1 >= len;
            for (std::size_t t = 0; t < len && slides; ++t) {
                slides = key_equal(b + t, s.j1 - len + t);
            }
            if (slides) {
                from = s.j1 - len;
                continue;
            }
        }
        if (alone_after) {
            const std::size_t len = e - s.i0;
            bool slides = true;
            for (std::size_t t = 0; t < len && slides; ++t) {
                slides = key_equal(s.i0 + t, s.j0 + t);
            }
            if (slides) {
                to = s.j0 + len;
            }
        }
    }
    if (from == kNone || to == kNone || from >= to) {
        return {};
    }
    // Text that was glued onto the paste's edge words, and still is, stays
    // the field's.
    std::size_t begin = offset_in(captured, now[from].text);
    std::size_t end = end_in(captured, now[to - 1].text);
    const std::string_view& head = where.glued_before;
    const std::string_view& tail = where.glued_after;
    if (!head.empty() && end - begin > head.size() && captured.substr(begin).starts_with(head)) {
        begin += head.size();
    }
    if (!tail.empty() && end - begin > tail.size() && captured.substr(0, end).ends_with(tail)) {
        end -= tail.size();
    }
    return captured.substr(begin, end - begin);
}

std::string with_cut_end_restored(std::string_view pasted, std::string_view part) {
    const std::vector<Word> paste = words_of(pasted);
    const std::vector<Word> words = words_of(part);
    const std::vector<DiffOp> ops = diff_words(keys_of(paste), keys_of(words));
    // The last stretch of changes, when it runs to the end of both: its
    // deletions come before its insertions.
    std::size_t deleted = 0;
    std::size_t inserted = 0;
    for (auto op = ops.rbegin(); op != ops.rend() && *op != DiffOp::Equal; ++op) {
        ++(*op == DiffOp::Delete ? deleted : inserted);
    }
    if (deleted == 0 || inserted > deleted) {
        return std::string(part);
    }
    // Each word typed stands in place of the paste word deleted at its
    // place, and must be that word retyped; the last one typed may be that
    // word cut short, which the cut takes too.
    const std::size_t first_deleted = paste.size() - deleted;
    const std::size_t first_inserted = words.size() - inserted;
    std::size_t replaced = inserted;
    bool cut_short = false;
    for (std::size_t t = 0; t < inserted; ++t) {
        const Word& typed = words[first_inserted + t];
        const Word& in_place = paste[first_deleted + t];
        const std::string typed_lower = text::to_lower(typed.key);
        const std::string in_place_lower = text::to_lower(in_place.key);
        if (t + 1 == inserted && typed_lower.size() < in_place_lower.size() && in_place_lower.starts_with(typed_lower)) {
            cut_short = true;
            --replaced;
            continue;
        }
        if (!words_alike(typed.text, in_place.text)) {
            return std::string(part);  // a rewrite of the end, as typed
        }
    }
    if (!cut_short && replaced == deleted) {
        return std::string(part);
    }
    const std::size_t back = first_deleted + replaced;
    if (cut_short) {
        return std::string(part.substr(0, offset_in(part, words.back().text))) +
               std::string(pasted.substr(offset_in(pasted, paste[back].text)));
    }
    // Whole words cut off: they come back after the part's last word, as
    // the paste spaced them.
    const std::size_t end = words.empty() ? 0 : end_in(part, words.back().text);
    const std::size_t from = back > 0 ? end_in(pasted, paste[back - 1].text) : offset_in(pasted, paste[back].text);
    return std::string(part.substr(0, end)) + std::string(pasted.substr(from));
}

std::string in_paste_forms(std::string_view pasted, std::string_view part) {
    const std::vector<Word> paste = words_of(pasted);
    const std::vector<Word> words = words_of(part);
    if (paste.empty() || words.empty()) {
        return std::string(text::trim(part));
    }
    std::vector<std::string> keys = keys_of(words);
    // The paste's first and last words as the field may show them.
    if (is_paste_word(paste.front(), 0, paste.size(), words.front(), Glue::AtPunctuation)) {
        keys.front() = paste.front().key;
    }
    if (is_paste_word(paste.back(), paste.size() - 1, paste.size(), words.back(), Glue::AtPunctuation)) {
        keys.back() = paste.back().key;
    }
    const std::vector<DiffOp> ops = diff_words(keys_of(paste), keys);
    std::string out;
    std::size_t i = 0;
    std::size_t j = 0;
    for (const DiffOp op : ops) {
        if (op == DiffOp::Delete) {
            ++i;
            continue;
        }
        if (!out.empty()) {
            const std::size_t gap = end_in(part, words[j - 1].text);
            out.append(part.substr(gap, offset_in(part, words[j].text) - gap));
        }
        out.append(op == DiffOp::Equal ? paste[i++].text : words[j].text);
        ++j;
    }
    return out;
}

std::string without_words_added_around(std::string_view pasted, std::string_view part) {
    const std::vector<Word> paste = words_of(pasted);
    const std::vector<Word> words = words_of(part);
    const std::vector<DiffOp> ops = diff_words(keys_of(paste), keys_of(words));
    const auto first_kept = std::find(ops.begin(), ops.end(), DiffOp::Equal);
    const auto last_kept = std::find(ops.rbegin(), ops.rend(), DiffOp::Equal);
    if (first_kept == ops.end()) {
        return std::string(part);
    }
    // Words of the part before its first kept word and after its last,
    // where no paste word was deleted there.
    std::size_t skip_before = 0;
    if (std::find(ops.begin(), first_kept, DiffOp::Delete) == first_kept) {
        skip_before = static_cast<std::size_t>(first_kept - ops.begin());
    }
    std::size_t skip_after = 0;
    if (std::find(ops.rbegin(), last_kept, DiffOp::Delete) == last_kept) {
        skip_after = static_cast<std::size_t>(last_kept - ops.rbegin());
    }
    const std::size_t begin = offset_in(part, words[skip_before].text);
    return std::string(part.substr(begin, end_in(part, words[words.size() - 1 - skip_after].text) - begin));
}

}  // namespace quorvel
