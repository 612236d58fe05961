/*
 * Finds which words an edit changed and groups them into correction pairs. pairs_from_diff() cuts
 * both texts into words, and diff_words() numbers the words and lets Myers compare the numbers.
 * deletions_first() then orders each changed stretch. The resulting operations are replayed over
 * both word lists, gathering changes in a ChangeRun that flush_change_run() closes at every kept
 * word and once more at the end. diff_chars() runs the same comparison on single code points.
 */
#include "learning/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "util/text.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

using Index = std::ptrdiff_t;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside ASCII must be identical, so accented letters that differ in case do not match.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Myers' O((N+M)·D) diff in linear space: find the middle snake of an
// optimal path, split there, and solve both halves. Sequences are compared
// through small integer ids.
class Myers {
public:
    // Only views of the two sequences are kept, so both must outlive the call to run().
    Myers(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) : a_(a), b_(b) {
        const Index max_d = max_d_for(static_cast<Index>(a.size()), static_cast<Index>(b.size()));
        offset_ = max_d;
        // One pair of buffers sized for the whole input serves every recursive step, as the parts
        // are never larger. Diagonals run from -max_d to max_d: 3 and 2 items give max_d 4 and 9
        // slots.
        vf_.assign(static_cast<std::size_t>(2 * max_d + 1), 0);
        vb_.assign(static_cast<std::size_t>(2 * max_d + 1), 0);
        ops_.reserve(a.size() + b.size());
    }

    std::vector<DiffOp> run() {
        conquer(0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size()));
        // The result is moved out, so an object is good for one run.
        return std::move(ops_);
    }

private:
    // The two searches meet after at most half of n + m rounds, rounded up. The extra one is there
    // because the loop over d stops before this bound.
    static Index max_d_for(Index n, Index m) { return (n + m + 1) / 2 + 1; }

    // Diagonals can be negative; the offset moves the lowest one to slot 0.
    Index& vf(Index k) { return vf_[static_cast<std::size_t>(k + offset_)]; }
    Index& vb(Index k) { return vb_[static_cast<std::size_t>(k + offset_)]; }

    Index common_prefix(Index a_lo, Index a_hi, Index b_lo, Index b_hi) const {
        Index n = 0;
        while (a_lo + n < a_hi && b_lo + n < b_hi && a_[static_cast<std::size_t>(a_lo + n)] == b_[static_cast<std::size_t>(b_lo + n)]) {
            ++n;
        }
        return n;
    }

    Index common_suffix(Index a_lo, Index a_hi, Index b_lo, Index b_hi) const {
        Index n = 0;
        while (a_hi - n > a_lo && b_hi - n > b_lo &&
               a_[static_cast<std::size_t>(a_hi - n - 1)] == b_[static_cast<std::size_t>(b_hi - n - 1)]) {
            ++n;
        }
        return n;
    }

    // A count of zero adds nothing, so callers need not test for it.
    void emit(DiffOp op, Index count) { ops_.insert(ops_.end(), static_cast<std::size_t>(count), op); }

    // The start of the middle snake of an optimal path through
    // a[a_lo, a_hi) × b[b_lo, b_hi), as absolute positions. Both ranges are
    // non-empty.
    bool middle_snake(Index a_lo, Index a_hi, Index b_lo, Index b_hi, Index& out_x, Index& out_y) {
        const Index n = a_hi - a_lo;
        const Index m = b_hi - b_lo;
        const Index delta = n - m;
        const bool odd = (delta & 1) != 0;
        // On diagonal k = x - y, vf holds the furthest x reached from the start and vb the
        // furthest counted back from the ends. These seeds make round 0 begin at x = 0. Values
        // from an earlier call do no harm: later rounds read only slots that this call has already
        // filled.
        vf(1) = 0;
        vb(1) = 0;
        const Index d_max = max_d_for(n, m);
        for (Index d = 0; d < d_max; ++d) {
            // Forward: on equal reach, prefer the move that deletes.
            for (Index k = d; k >= -d; k -= 2) {
                // Coming from k + 1 keeps x and takes an item of b; coming from k - 1 takes an
                // item of a. On the outermost diagonals only one neighbour has been reached, so
                // the choice is forced there.
                Index x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
                const Index y = x - k;
                const Index x0 = x;
                const Index y0 = y;
                // On outer diagonals x or y may lie at or past the end of its range, where no
                // equal items are left to follow.
                if (x < n && y < m) {
                    x += common_prefix(a_lo + x, a_hi, b_lo + y, b_hi);
                }
                vf(k) = x;
                // Backward diagonal delta - k is the same line as forward diagonal k, and the
                // paths meet when their reaches add up to n. With an odd delta they can only meet
                // in the forward half, against the backward round before, hence d - 1.
                if (odd && std::abs(k - delta) <= d - 1 && vf(k) + vb(-(k - delta)) >= n) {
                    out_x = a_lo + x0;
                    out_y = b_lo + y0;
                    return true;
                }
            }
            // Backward, measured from the ends.
            for (Index k = d; k >= -d; k -= 2) {
                Index x = (k == -d || (k != d && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
                Index y = x - k;
                if (x < n && y < m) {
                    // Both upper limits are reduced by what the backward path has already used.
                    const Index adv = common_suffix(a_lo, a_lo + n - x, b_lo, b_lo + m - y);
                    x += adv;
                    y += adv;
                }
                vb(k) = x;
                // With an even delta the meeting falls in the backward half, and the forward paths
                // of this same round count, hence d and not d - 1.
                if (!odd && std::abs(k - delta) <= d && vb(k) + vf(-(k - delta)) >= n) {
                    // x and y already include the equal items just followed, so measured from the
                    // front this is where the snake starts.
                    out_x = a_lo + n - x;
                    out_y = b_lo + m - y;
                    return true;
                }
            }
        }
        return false;
    }

    void conquer(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
        const Index prefix = common_prefix(a_lo, a_hi, b_lo, b_hi);
        emit(DiffOp::Equal, prefix);
        a_lo += prefix;
        b_lo += prefix;
        // Measured after the prefix is cut off, so no item counts twice. For "x" against "x x" the
        // prefix takes the only item of a, the suffix is 0, and one insertion remains.
        const Index suffix = common_suffix(a_lo, a_hi, b_lo, b_hi);
        a_hi -= suffix;
        b_hi -= suffix;

        Index x = 0;
        Index y = 0;
        // When both ranges are empty this branch inserts zero items, which covers equal input.
        if (a_lo == a_hi) {
            emit(DiffOp::Insert, b_hi - b_lo);
        } else if (b_lo == b_hi) {
            emit(DiffOp::Delete, a_hi - a_lo);
        } else if (middle_snake(a_lo, a_hi, b_lo, b_hi, x, y)) {
            // The left part must be solved first, because operations are appended in reading
            // order.
            conquer(a_lo, x, b_lo, y);
            conquer(x, a_hi, y, b_hi);
        } else {
            // Not reached: an optimal path always has a middle snake.
            emit(DiffOp::Delete, a_hi - a_lo);
            emit(DiffOp::Insert, b_hi - b_lo);
        }
        // The suffix is emitted last for the same reason, although it was measured before the
        // middle was solved.
        emit(DiffOp::Equal, suffix);
    }

    std::span<const std::uint32_t> a_;
    std::span<const std::uint32_t> b_;
    Index offset_ = 0;
    std::vector<Index> vf_;
    std::vector<Index> vb_;
    std::vector<DiffOp> ops_;
};

// Within each stretch between two kept words, deletions first.
void deletions_first(std::vector<DiffOp>& ops) {
    auto it = ops.begin();
    while (it != ops.end()) {
        if (*it == DiffOp::Equal) {
            ++it;
            continue;
        }
        auto end = std::find(it, ops.end(), DiffOp::Equal);
        const auto deletions = std::count(it, end, DiffOp::Delete);
        // Only the order changes, not the counts, so the operations still lead from the old text
        // to the new. Replacing one word can come out as insert then delete, and becomes delete
        // then insert.
        std::fill(it, it + deletions, DiffOp::Delete);
        std::fill(it + deletions, end, DiffOp::Insert);
        it = end;
    }
}

std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) {
            out.push_back(' ');
        }
        out += words[i];
    }
    return out;
}

std::string join(const std::vector<std::string>& words) { return join(words, 0, words.size()); }

struct ChangeRun {
    std::vector<std::string> deleted;
    std::vector<std::string> inserted;
    // Index in the new words at which the change begins; flush_change_run() leaves it alone and
    // pairs_from_diff() sets it.
    std::size_t start = 0;

    bool empty() const { return deleted.empty() && inserted.empty(); }
};

// Closes the current run of changes: records it as a pair unless it only
// changed letter case, and empties it.
void flush_change_run(ChangeRun& run, const std::vector<std::string>& new_words, std::size_t width,
                      std::vector<CorrectionPair>& out) {
    if (run.empty()) {
        return;
    }
    std::string wrong = join(run.deleted);
    std::string right = join(run.inserted);
    // Both sides must be non-empty: a pure insertion or deletion is always recorded, with one side
    // left empty, while "paris" to "Paris" is not.
    const bool case_only = !wrong.empty() && !right.empty() && text::to_lower(wrong) == text::to_lower(right);
    if (!case_only) {
        // The comparison avoids wrapping below zero. With a width of 4, a one-word insertion at 6
        // takes context from 2 up to 11, or to the end of the text if that comes first; one at 2
        // starts from 0.
        const std::size_t from = run.start > width ? run.start - width : 0;
        const std::size_t to = std::min(new_words.size(), run.start + run.inserted.size() + width);
        out.push_back(CorrectionPair{std::move(wrong), std::move(right), join(new_words, from, to)});
    }
    run.deleted.clear();
    run.inserted.clear();
}

}  // namespace

bool is_stop_word(std::string_view word) {
    return std::any_of(STOP_WORDS.begin(), STOP_WORDS.end(),
                       [word](std::string_view stop) { return ascii_iequal(word, stop); });
}

bool is_ascii_punctuation(char32_t c) {
    // These are the four ASCII blocks of punctuation around the digits and letters; space and
    // control characters are not in them.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

std::string_view trim_ascii_punctuation(std::string_view s) {
    std::size_t from = 0;
    std::size_t to = s.size();
    // The cast keeps bytes of multi-byte characters at 128 or above, outside the punctuation
    // ranges, so no such character is cut apart.
    while (from < to && is_ascii_punctuation(static_cast<unsigned char>(s[from]))) {
        ++from;
    }
    while (to > from && is_ascii_punctuation(static_cast<unsigned char>(s[to - 1]))) {
        --to;
    }
    return s.substr(from, to - from);
}

// Only the ends are trimmed: "(don't)," gives "don't". A piece made of punctuation alone, such as
// "--", gives no word.
std::optional<std::string> tokenize_word(std::string_view piece) {
    const std::string_view word = trim_ascii_punctuation(piece);
    if (word.empty()) {
        return std::nullopt;
    }
    return std::string(word);
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> words;
    // npos means that no piece is open, which also makes repeated whitespace harmless.
    std::size_t piece_start = std::string_view::npos;
    const auto close_piece = [&](std::size_t end) {
        if (piece_start != std::string_view::npos) {
            if (auto word = tokenize_word(text.substr(piece_start, end - piece_start))) {
                words.push_back(std::move(*word));
            }
            piece_start = std::string_view::npos;
        }
    };
    for (const text::CharSpan& ch : text::char_spans(text)) {
        if (text::is_white_space(ch.cp)) {
            close_piece(ch.offset);
        } else if (piece_start == std::string_view::npos) {
            piece_start = ch.offset;
        }
    }
    // The last piece may have no whitespace after it to close it.
    close_piece(text.size());
    return words;
}

std::vector<DiffOp> diff_words(std::span<const std::string> old_words, std::span<const std::string> new_words) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    const auto id_of = [&ids](std::string_view w) {
        // A new word gets the current map size as its id and a known word keeps its old one, so "a
        // b a" becomes 0, 1, 0. Both lists share the map; otherwise equal words would not compare
        // equal. The keys are views into the caller's words.
        return ids.try_emplace(w, static_cast<std::uint32_t>(ids.size())).first->second;
    };
    std::vector<std::uint32_t> a;
    std::vector<std::uint32_t> b;
    a.reserve(old_words.size());
    b.reserve(new_words.size());
    for (const auto& w : old_words) {
        a.push_back(id_of(w));
    }
    for (const auto& w : new_words) {
        b.push_back(id_of(w));
    }
    std::vector<DiffOp> ops = Myers(a, b).run();
    deletions_first(ops);
    return ops;
}

std::vector<DiffOp> diff_chars(std::u32string_view old_text, std::u32string_view new_text) {
    // Code points are already integers, so they serve as ids directly.
    const std::vector<std::uint32_t> a(old_text.begin(), old_text.end());
    const std::vector<std::uint32_t> b(new_text.begin(), new_text.end());
    std::vector<DiffOp> ops = Myers(a, b).run();
    deletions_first(ops);
    return ops;
}

bool CorrectionPair::is_proper_noun_candidate() const {
    const std::string_view word = text::trim(right);
    // The length is counted in characters, not bytes, so accented letters do not make a short word
    // pass.
    if (word.empty() || text::char_count(word) < 3 || is_stop_word(word)) {
        return false;
    }
    for (const char32_t c : text::decode(word)) {
        if (text::is_white_space(c)) {
            return false;
        }
    }
    // A capital anywhere is enough, so "kHz" qualifies, but it must be an ASCII one: "Élan" does
    // not.
    return std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::vector<CorrectionPair> pairs_from_diff(std::string_view before, std::string_view after, std::size_t width) {
    const std::vector<std::string> old_words = tokenize(before);
    const std::vector<std::string> new_words = tokenize(after);
    std::vector<CorrectionPair> pairs;
    // Texts that differ only in spacing or in punctuation at the ends of words stop here, because
    // tokenize() has dropped those differences.
    if (old_words == new_words) {
        return pairs;
    }
    const std::vector<DiffOp> ops = diff_words(old_words, new_words);
    ChangeRun run;
    std::size_t old_i = 0;
    std::size_t new_i = 0;  // new words walked so far
    // For "the red fox ran" and "the brown fox ran" the operations are equal, delete, insert,
    // equal, equal. The run starts at 1 and is closed at "fox", giving "red" to "brown" with the
    // whole new sentence as context at width 4.
    for (const DiffOp op : ops) {
        switch (op) {
            case DiffOp::Delete:
                if (run.empty()) {
                    run.start = new_i;
                }
                run.deleted.push_back(old_words[old_i++]);
                break;
            case DiffOp::Insert:
                // After a deletion the run is not empty and keeps its start, so a replacement
                // becomes one pair and not two.
                if (run.empty()) {
                    run.start = new_i;
                }
                run.inserted.push_back(new_words[new_i++]);
                break;
            case DiffOp::Equal:
                // Closing the run before moving on keeps changes on either side of a kept word in
                // separate pairs.
                flush_change_run(run, new_words, width, pairs);
                ++old_i;
                ++new_i;
                run.start = new_i;
                break;
        }
    }
    // A change at the very end has no kept word after it, so it would be lost without this call.
    flush_change_run(run, new_words, width, pairs);
    return pairs;
}

}  // namespace quorvel
