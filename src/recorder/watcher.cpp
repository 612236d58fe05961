// The automatic-learning watcher. After a paste it follows the field the
// paste went to and learns what the user corrected there. Its rules; the
// names after each say where it is enforced:
//
// 1. Reading: every 1.5 s for at most 60 s, while the paste's application
//    is frontmost, the focused field is read. It is not read while a
//    dictation is under way, and a read that ends while quorvel pastes into
//    the application is not used (run_watcher).
// 2. Finding the paste: reads are compared with the paste in whole words,
//    with typographic quotes, apostrophes and dashes folded, spacing
//    ignored, and an editor's capital at the paste's start and period at
//    its end allowed. The first read of at most 10,000 characters that
//    holds the paste's words in a row fixes where it stands; text it landed
//    against ("Re:please", "tomCall") is the field's, and so is text a
//    later read shows set apart from its edge words by punctuation. In a later
//    read, what stands there is found by a word diff with that read: a word
//    typed in place of a paste word, or with letters joined to it, belongs
//    to the edit whole; whole words typed only before the paste's first word
//    or after its last are the user's next words and stay out, and so are
//    words typed on after an edit that stood, and, where more words were
//    typed than deleted at an edge, those beyond the deleted words retyped
//    or, after the paste, beyond a sentence's end. Where that still leaves more words typed
//    than deleted at an edge, nothing is learned (find_paste, paste_now,
//    WatchState::before_next_words, learn). Before the paste's place is
//    known, words only added around its words stay out too
//    (PasteComparison::paste_part).
// 3. Settled: the same read three times in a row (two idle ticks) settles
//    the watch; what then stands where the paste stood is learned when its
//    words differ from the paste's. The user leaving the application with
//    such an edit pending learns it at once (WatchState::read,
//    WatchState::leave).
// 4. New text: quorvel pasting into the application again, the field read
//    blank after it showed a piece of the paste, or read blank before it
//    did and then holding text without the paste, end the watch: what the
//    field holds next is no edit of the paste. A dictation into the
//    application still under way at the end counts as new text too. After
//    new text, only an edit read the same twice in a row is learned; while
//    the user then only deletes its end, it holds as far as its changes
//    still stand (the later_paste lambda of run_watcher,
//    WatchState::new_text, WatchState::at_end, WatchState::remember_settled).
// 5. The cut end: words deleted from the paste's end, the last one perhaps
//    only cut short, come back before learning; a typed word counts as the
//    paste word it replaces only when alike to it (a fix of spelling or
//    case). A paste with only its end cut is no edit, and left standing
//    keeps the watch going; any other rewrite of the end is learned as typed
//    (with_cut_end_restored, learn, WatchState::read).
// 6. Giving up: five reads in a row without a piece of the paste end the
//    watch with "Auto-learn can't read text in …", unless a field of that
//    application showed one of quorvel's pastes before, which means the
//    field was emptied or left, not unreadable (WatchState::read,
//    run_watcher).
//
// Learning itself keeps its own guards (try_finalize_auto_learn): a part
// at least 0.85 similar to the paste, at most 8 changed stretches, none
// longer than half the paste. Nothing learned and no history text stored
// is ever a piece of a word: what is learned comes from whole words of the
// field, written as pasted where they are the paste's own (in_paste_forms).

#include "recorder/watcher.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "learning/apply.hpp"
#include "learning/diff.hpp"
#include "learning/similar.hpp"
#include "recorder/paste_place.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

constexpr std::chrono::milliseconds kTickPeriod{1500};
constexpr std::chrono::seconds kDeadline{60};
constexpr std::uint32_t kMaxAnchorFailures = 5;
constexpr std::uint32_t kIdleThreshold = 2;
constexpr std::size_t kMinCleanedBytes = 4;
constexpr std::size_t kMaxFieldChars = 10'000;
constexpr double kMinRatio = 0.85;
constexpr std::size_t kMaxPairs = 8;
constexpr std::size_t kContextWidth = 4;
constexpr const char* kSource = "auto";

// One diagnostic line, written with a single call so that lines of
// concurrent watchers never mix. Lines name applications by key and give
// lengths in characters; the pasted text and whatever is read from the
// user's field never go to a log.
void write_line(std::FILE* stream, std::string line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}
void log_out(std::string line) { write_line(stdout, std::move(line)); }
void log_err(std::string line) { write_line(stderr, std::move(line)); }

std::string num(std::size_t n) { return std::to_string(n); }
std::string num(std::uint32_t n) { return std::to_string(n); }

std::string shortest(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// An optional key as the logs write it: None, or Some("key") with quotes,
// backslashes and control characters escaped.
std::string optional_key(const std::optional<std::string>& key) {
    if (!key) {
        return "None";
    }
    std::string out = "Some(\"";
    std::size_t i = 0;
    const std::string_view s = *key;
    while (i < s.size()) {
        const std::size_t from = i;
        const char32_t c = text::decode_next(s, i);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
                    out += hex;
                } else {
                    out.append(s.substr(from, i - from));
                }
        }
    }
    out += "\")";
    return out;
}

std::size_t anchor_chunk_chars(std::size_t paste_chars) { return std::max<std::size_t>(8, paste_chars / 3); }

// `cut` (the start of `whole`, in words) without its last word when that is
// a word of `whole` cut short: what the user was deleting is gone whole.
std::string without_word_cut_short(std::string_view cut, std::string_view whole) {
    const std::vector<std::string_view> cut_words = text::split_white_space(cut);
    const std::vector<std::string_view> whole_words = text::split_white_space(whole);
    if (cut_words.empty() || cut_words.size() > whole_words.size() ||
        cut_words.back() == whole_words[cut_words.size() - 1]) {
        return std::string(cut);
    }
    return std::string(cut.substr(0, static_cast<std::size_t>(cut_words.back().data() - cut.data())));
}

// Whether the words of `shorter` are the first words of `longer`, its last
// one perhaps cut short.
bool only_end_deleted(std::string_view shorter, std::string_view longer) {
    const std::vector<std::string_view> a = text::split_white_space(shorter);
    const std::vector<std::string_view> b = text::split_white_space(longer);
    if (a.size() > b.size() || normalize_for_match(shorter) == normalize_for_match(longer)) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        const bool last = k + 1 == a.size();
        if (a[k] != b[k] && !(last && b[k].starts_with(a[k]))) {
            return false;
        }
    }
    return true;
}

// Whether `longer` is `shorter` with words added at its end (its last word
// perhaps with more typed onto it).
bool only_words_added(std::string_view shorter, std::string_view longer) {
    const std::vector<std::string_view> a = text::split_white_space(shorter);
    const std::vector<std::string_view> b = text::split_white_space(longer);
    if (a.empty() || a.size() >= b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k] != b[k] && !(k + 1 == a.size() && b[k].starts_with(a[k]))) {
            return false;
        }
    }
    return true;
}

// What the watch does after a tick.
enum class Next {
    Watch,    // read again at the next tick
    Settled,  // learn what stands where the paste stood now, and end
    End,      // end now, learning what WatchState::at_end gives
    GiveUp,   // end now, learning nothing; the field cannot be read
};

// The watch over the reads of the field, by the rules at the top of this
// file.
class WatchState {
public:
    WatchState(std::string pasted, PasteLocator locate)
        : pasted_(std::move(pasted)), compare_(pasted_, std::move(locate)) {}

    // Rule 4: quorvel pasted into the application again.
    void later_paste() { new_text_ = true; }

    // Rule 1: a dictation is under way; `in_app` when the paste's
    // application is frontmost. A read before a dictation into the
    // application and a read after it are not the field resting between.
    void dictation_under_way(bool in_app) {
        if (in_app) {
            dictating_since_read_ = true;
            last_read_.reset();
            idle_ = 0;
        }
    }

    // Rule 3: the user is in another application. Answers whether an edit
    // is pending, to be learned at once.
    bool leave() { return pending_ && compare_.differs(*pending_); }

    // One read of the field.
    Next read(const std::string& captured, const std::string& at) {
        dictating_since_read_ = false;
        if (new_text(captured, at)) {
            return Next::End;
        }
        if (!holds_paste_piece(captured)) {
            ++failures_;
            log_line(at + "anchor guard rejected (" + num(failures_) + "/" + num(kMaxAnchorFailures) +
                     ") — captured doesn't contain a " + num(anchor_chunk_chars(text::char_count(pasted_))) +
                     "-char chunk of the paste");
            return failures_ >= kMaxAnchorFailures ? Next::GiveUp : Next::Watch;
        }
        failures_ = 0;
        compare_.accept(captured);
        if (seen_ != Seen::Paste) {
            seen_ = within_limit(captured) && find_paste(pasted_, captured) ? Seen::Paste : Seen::Piece;
        }
        pending_ = captured;
        if (last_read_ && *last_read_ == captured) {
            ++idle_;
            settled_ = compare_.paste_part(captured);
            log_line(at + "idle tick " + num(idle_) + "/" + num(kIdleThreshold));
        } else {
            remember_settled(captured);
            if (idle_ != 0) {
                log_line(at + "edits resumed, idle counter reset");
            }
            idle_ = 0;
        }
        last_read_ = captured;
        if (idle_ < kIdleThreshold) {
            return Next::Watch;
        }
        const bool edited = compare_.differs(captured);
        // Rule 5: the paste's end deleted and left so for a while: the user
        // may be thinking of what to type there.
        if (edited && compare_.only_end_cut_off(captured)) {
            log_line(at + "only the paste's end is cut off; watching on");
            idle_ = 0;
            return Next::Watch;
        }
        log_line(at + "idle threshold reached (differs=" + (edited ? "true" : "false") + ")");
        settled_read_ = edited ? before_next_words(compare_.paste_part(captured)) : std::nullopt;
        return Next::Settled;
    }

    // What the settled read holds where the paste stood, when it differs.
    const std::optional<std::string>& settled_read() const { return settled_read_; }

    // Whether the field showed the paste.
    bool paste_seen() const { return seen_ == Seen::Paste; }
    // Whether the field was read with a piece of the paste in it: it can be
    // read.
    bool piece_seen() const { return seen_ == Seen::Paste || seen_ == Seen::Piece; }

    // What to learn from when the watch ends otherwise than settled (the
    // deadline, the user left with an edit pending, or rule 4): after new
    // text only an edit read the same twice in a row, else the last read.
    std::optional<std::string> at_end() {
        if (dictating_since_read_ && !new_text_) {
            log_line("[autolearn] a dictation was under way at the end; learning only from what was read the same twice");
            new_text_ = true;
        }
        if (new_text_) {
            if (settled_ && compare_.differs_part(*settled_)) {
                return before_next_words(settled_);
            }
            return std::nullopt;
        }
        return pending_ ? before_next_words(compare_.paste_part(*pending_)) : std::nullopt;
    }

private:
    // What the reads showed: nothing yet, a blank field before any piece
    // of the paste, a piece of it (an edit of it, maybe) or its words.
    enum class Seen { Nothing, BlankFirst, Piece, Paste };

    static bool within_limit(const std::string& captured) { return text::char_count(captured) <= kMaxFieldChars; }

    static void log_line(std::string line) { log_out(std::move(line)); }

    // Rule 4: a blank field where the paste showed was emptied (a chat box
    // sends its text on Enter); read blank before the paste showed (sent
    // before the first read, or the focus passed an empty field), text
    // without the paste in it is new too. The paste showing after all
    // makes the blank read a passing one.
    bool new_text(const std::string& captured, const std::string& at) {
        const bool blank = text::trim(captured).empty();
        const bool ends = blank ? piece_seen()
                                : seen_ == Seen::BlankFirst && !(within_limit(captured) && find_paste(pasted_, captured));
        if (ends) {
            log_line(at + "the field was emptied; what it holds from now on is new text");
            new_text_ = true;
            return true;
        }
        if (blank) {
            seen_ = Seen::BlankFirst;
        }
        return false;
    }

    // Rule 2: `part` without the words the user typed on after an edit
    // left standing.
    std::optional<std::string> before_next_words(const std::optional<std::string>& part) const {
        if (part && extended_ && only_words_added(*extended_, *part)) {
            return extended_;
        }
        return part;
    }

    // Rules 2 and 6: a piece of the paste, as pasted or as the field shows it.
    bool holds_paste_piece(const std::string& captured) const {
        return has_shared_anchor(text::to_lower(fold_typography(pasted_)), text::to_lower(fold_typography(captured))) ||
               (within_limit(captured) && find_paste(pasted_, captured).has_value());
    }

    // Rule 4: the edit left standing holds while the user only deletes its
    // end (to dictate again), as far as its changes still stand; any other
    // change makes it one under way again.
    void remember_settled(const std::string& captured) {
        if (!settled_ && !extended_) {
            return;
        }
        const std::optional<std::string> part = compare_.paste_part(captured);
        if (extended_ && !(part && only_words_added(*extended_, *part))) {
            extended_.reset();
        }
        if (!settled_ || (part && normalize_for_match(*part) == normalize_for_match(*settled_))) {
            return;  // the edit stands as it stood
        }
        // Rule 2: words typed on after an edit that stood, whole to the
        // paste's end, are the user's next words. After a cut end they are
        // what the user types in its place (rule 5).
        if (part && only_words_added(*settled_, *part) && with_cut_end_restored(pasted_, *settled_) == *settled_) {
            extended_ = extended_ ? extended_ : settled_;
            return;
        }
        if (part && only_end_deleted(*part, *settled_)) {
            settled_ = with_cut_end_restored(pasted_, without_word_cut_short(*part, *settled_));
        } else {
            settled_.reset();
        }
    }

    std::string pasted_;
    PasteComparison compare_;
    Seen seen_ = Seen::Nothing;
    std::uint32_t failures_ = 0;
    std::uint32_t idle_ = 0;
    std::optional<std::string> pending_;
    std::optional<std::string> last_read_;
    // What stood where the paste stood in the last read the same as the
    // one before it: an edit the user left standing for a while.
    std::optional<std::string> settled_;
    // An edit left standing that later reads only added words to.
    std::optional<std::string> extended_;
    std::optional<std::string> settled_read_;
    bool new_text_ = false;
    bool dictating_since_read_ = false;
};

// Everything one watcher owns; nothing is shared between watchers but the
// ledger of quorvel's pastes.
struct Watch {
    AppHandlePtr app;
    std::shared_ptr<Db> db;
    std::int64_t transcription_id = 0;
    std::string pasted;
    AppContext paste_ctx;
    AutoLearnHooks hooks;
    // Pastes into the paste's application up to and including its own.
    std::uint64_t pastes_seen = 0;
};

// Rule 5, then learning: what stood where the paste stood, its cut end put
// back and its unchanged words written as pasted. The history row's final
// text is that version, the one the corrections come from.
void learn(const Watch& w, const std::string& part) {
    const std::string restored = with_cut_end_restored(w.pasted, part);
    if (!same_words_as_paste(w.pasted, part) && same_words_as_paste(w.pasted, restored)) {
        log_out("[autolearn] finalize: only the paste's end was cut off, nothing corrected; skipping");
        return;
    }
    if (words_typed_on_at_an_edge(w.pasted, restored)) {
        log_out("[autolearn] finalize: more words typed than deleted at the paste's edge; the user's next words "
                "cannot be told from an edit, skipping");
        return;
    }
    try_finalize_auto_learn(*w.app, *w.db, w.transcription_id, w.pasted, in_paste_forms(w.pasted, restored),
                            w.paste_ctx);
}

void run_watcher(const Watch& w) {
    const auto start = w.hooks.clock();
    std::uint32_t tick = 0;
    WatchState state(w.pasted, w.hooks.locate_paste);
    bool noted_seen = false;
    // Whether quorvel has pasted into the application again since this
    // watcher's paste: what the field shows from then on may be its text.
    auto later_paste = [&](const std::string& at) {
        if (!w.hooks.pastes || w.hooks.pastes->pastes_into(w.paste_ctx.key) == w.pastes_seen) {
            return false;
        }
        log_out(at + "quorvel pasted into " + w.paste_ctx.key +
                " again; learning only from what was read before that paste");
        state.later_paste();
        return true;
    };
    auto frontmost = [&]() -> std::optional<AppContext> {
        return w.hooks.current_context ? w.hooks.current_context() : std::nullopt;
    };

    while (w.hooks.clock() - start < kDeadline) {
        w.hooks.sleep(kTickPeriod);
        ++tick;
        const std::string at = "[autolearn] tick " + num(tick) + ": ";
        if (later_paste(at)) {
            break;
        }
        if (w.hooks.dictation_under_way && w.hooks.dictation_under_way()) {
            log_out(at + "a dictation is under way; the field is read once it is over");
            const std::optional<AppContext> focus = frontmost();
            state.dictation_under_way(focus && focus->key == w.paste_ctx.key);
            continue;
        }
        const std::optional<AppContext> focus = frontmost();
        if (!focus || focus->key != w.paste_ctx.key) {
            log_out(at + "focus is in " + optional_key(focus ? std::optional<std::string>(focus->key) : std::nullopt) +
                    " (paste was in " + w.paste_ctx.key + "); waiting for return or finalize");
            if (state.leave()) {
                log_out(at + "have a pending edit, finalizing now");
                break;
            }
            continue;
        }

        auto job = runtime::run_blocking(w.hooks.read_focused_text);
        // The pipeline begins a paste before typing it and ends it after: a
        // read that ended before the beginning cannot hold its text; one
        // that ends while the paste is under way may, and is not used.
        if (later_paste(at)) {
            break;
        }
        if (w.hooks.pastes && w.hooks.pastes->paste_under_way(w.paste_ctx.key)) {
            log_out(at + "quorvel is pasting into " + w.paste_ctx.key + "; this read is not used");
            continue;
        }
        if (!job) {
            log_err(at + "focused text join failed: " + job.message());
            continue;
        }
        const Result<std::optional<FocusedText>>& read = job.value();
        if (!read) {
            log_err(at + "focused text read failed: " + read.message());
            continue;
        }
        if (!read.value()) {
            log_out(at + "capture returned None (no focused text element)");
            continue;
        }
        const std::string& captured = read.value()->text;
        log_out(at + "captured " + num(text::char_count(captured)) + " chars");

        const Next next = state.read(captured, at);
        if (state.paste_seen() && !noted_seen && w.hooks.pastes) {
            w.hooks.pastes->note_paste_seen(w.paste_ctx.key);
            noted_seen = true;
        }
        switch (next) {
            case Next::Watch:
                continue;
            case Next::End:
                break;
            case Next::Settled:
                if (state.settled_read()) {
                    learn(w, *state.settled_read());
                }
                return;
            case Next::GiveUp:
                log_out("[autolearn] giving up — `" + w.paste_ctx.key +
                        "` doesn't expose editor text via UIA. Use the fix-up hotkey to teach quorvel in this app.");
                if (!w.hooks.pastes || !w.hooks.pastes->paste_seen_in(w.paste_ctx.key)) {
                    static_cast<void>(w.app->emit("toast", auto_learn_unreadable_toast(w.paste_ctx.name)));
                }
                return;
        }
        break;
    }
    if (const std::optional<std::string> part = state.at_end()) {
        learn(w, *part);
    }
}

}  // namespace

void PasteLedger::begin_paste(const std::string& app_key) {
    std::lock_guard<std::mutex> g(mu_);
    ++apps_[app_key].under_way;
}

void PasteLedger::end_paste(const std::string& app_key, bool counted) {
    std::lock_guard<std::mutex> g(mu_);
    App& app = apps_[app_key];
    if (app.under_way > 0) {
        --app.under_way;
    }
    if (counted) {
        ++app.pastes;
    }
}

void PasteLedger::note_paste(const std::string& app_key) {
    std::lock_guard<std::mutex> g(mu_);
    ++apps_[app_key].pastes;
}

std::uint64_t PasteLedger::pastes_into(const std::string& app_key) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = apps_.find(app_key);
    return it == apps_.end() ? 0 : it->second.pastes;
}

bool PasteLedger::paste_under_way(const std::string& app_key) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = apps_.find(app_key);
    return it != apps_.end() && it->second.under_way > 0;
}

void PasteLedger::note_paste_seen(const std::string& app_key) {
    std::lock_guard<std::mutex> g(mu_);
    apps_[app_key].paste_seen = true;
}

bool PasteLedger::paste_seen_in(const std::string& app_key) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = apps_.find(app_key);
    return it != apps_.end() && it->second.paste_seen;
}

namespace {
constexpr std::string_view kUnreadableBefore = "Auto-learn can't read text in ";
constexpr std::string_view kUnreadableAfter = ". Use the fix-up hotkey to teach quorvel edits there.";
}  // namespace

std::string auto_learn_unreadable_toast(std::string_view app_name) {
    return std::string(kUnreadableBefore) + std::string(app_name) + std::string(kUnreadableAfter);
}

bool is_auto_learn_unreadable_toast(std::string_view text) {
    return text.size() >= kUnreadableBefore.size() + kUnreadableAfter.size() && text.starts_with(kUnreadableBefore) &&
           text.ends_with(kUnreadableAfter);
}

PasteComparison::PasteComparison(std::string pasted, PasteLocator locate)
    : pasted_(std::move(pasted)), locate_(std::move(locate)) {}

void PasteComparison::accept(const std::string& captured) {
    if (!where_ && text::char_count(captured) <= kMaxFieldChars) {
        where_ = find_paste(pasted_, captured);
    }
}

std::optional<std::string> PasteComparison::paste_part(const std::string& captured) {
    // Counted on the field as read: its diff costs what its whole length
    // costs, blanks included.
    if (text::char_count(captured) > kMaxFieldChars) {
        return std::nullopt;
    }
    if (!where_) {
        return without_words_added_around(pasted_, captured);
    }
    if (!last_read_ || *last_read_ != captured) {
        last_part_ = std::string(locate_ ? locate_(captured, *where_) : paste_now(captured, *where_));
        last_read_ = captured;
    }
    return last_part_;
}

bool PasteComparison::differs(const std::string& captured) {
    const std::optional<std::string> part = paste_part(captured);
    return part && differs_part(*part);
}

bool PasteComparison::differs_part(const std::string& part) const { return !same_words_as_paste(pasted_, part); }

bool PasteComparison::only_end_cut_off(const std::string& captured) {
    const std::optional<std::string> part = paste_part(captured);
    return part && differs_part(*part) && !differs_part(with_cut_end_restored(pasted_, *part));
}

nlohmann::ordered_json AutoLearnApplied::serialize() const {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["count"] = count;
    o["app"] = app;
    o["sample_wrong"] = sample_wrong;
    o["sample_right"] = sample_right;
    return o;
}

void schedule_auto_correction_check(AppHandlePtr app, std::shared_ptr<Db> db, std::int64_t transcription_id,
                                    std::string cleaned_text, std::optional<AppContext> paste_ctx,
                                    AutoLearnHooks hooks) {
    if (!paste_ctx) {
        log_err("[autolearn] no paste_ctx — skipping watcher");
        return;
    }
    const std::size_t trimmed_bytes = text::trim(cleaned_text).size();
    if (trimmed_bytes < kMinCleanedBytes) {
        log_err("[autolearn] cleaned_text too short (" + num(trimmed_bytes) + " chars) — skipping");
        return;
    }
    // A failing lookup lets the watcher start.
    if (auto profile = db->get_app_profile(paste_ctx->key); profile && profile.value() && !profile.value()->enabled) {
        log_err("[autolearn] profile " + paste_ctx->key + " has Learning disabled — skipping");
        return;
    }
    log_out("[autolearn] watcher spawned (paste len=" + num(text::char_count(cleaned_text)) +
            " chars, target=" + paste_ctx->key + ")");

    TaskSpawner spawn = hooks.spawn;
    const std::uint64_t pastes_seen = hooks.pastes ? hooks.pastes->pastes_into(paste_ctx->key) : 0;
    Watch watch{std::move(app),         std::move(db),     transcription_id, std::move(cleaned_text),
                std::move(*paste_ctx), std::move(hooks), pastes_seen};
    if (auto started = spawn("autolearn-watcher", [watch = std::move(watch)] { run_watcher(watch); }); !started) {
        log_err("[autolearn] could not start the watcher: " + started.message());
    }
}

bool has_shared_anchor(std::string_view pasted, std::string_view captured) {
    const std::string_view paste = text::trim(pasted);
    const std::string_view field = text::trim(captured);
    if (paste.empty() || field.empty()) {
        return false;
    }
    const std::vector<text::CharSpan> chars = text::char_spans(paste);
    const std::size_t n = chars.size();
    if (n < 9) {
        return field.find(paste) != std::string_view::npos;
    }
    const std::size_t chunk = anchor_chunk_chars(n);
    const std::size_t step = chunk / 2;
    for (std::size_t from = 0; from + chunk <= n; from += step) {
        const std::size_t to = from + chunk;
        const bool blank = std::all_of(chars.begin() + static_cast<std::ptrdiff_t>(from),
                                       chars.begin() + static_cast<std::ptrdiff_t>(to),
                                       [](const text::CharSpan& c) { return text::is_white_space(c.cp); });
        if (blank) {
            continue;
        }
        const std::size_t begin = chars[from].offset;
        const std::size_t end = to < n ? chars[to].offset : paste.size();
        if (field.find(paste.substr(begin, end - begin)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string normalize_for_match(std::string_view s) {
    std::string out;
    for (std::string_view word : text::split_white_space(s)) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.append(word);
    }
    return out;
}

std::optional<std::string> candidate_edited_text(std::string_view pasted, std::string_view captured,
                                                 const std::optional<PasteInField>& where) {
    const std::string np = normalize_for_match(pasted);
    std::string_view field = text::trim(captured);
    if (np.empty() || field.empty() || text::char_count(field) > kMaxFieldChars) {
        return std::nullopt;
    }
    // Only the part that stands where the paste stood, its words that are
    // the paste's own written as pasted.
    std::string part;
    if (where) {
        part = in_paste_forms(pasted, paste_now(captured, *where));
        field = text::trim(part);
        if (field.empty()) {
            return std::nullopt;
        }
    }
    const std::size_t n = text::char_count(np);
    const std::size_t min_len = n / 2;
    const std::size_t max_len = std::max<std::size_t>(16, 2 * n);

    // The whole field, its lines, then its paragraphs.
    std::vector<std::string_view> candidates{field};
    auto add_pieces = [&](auto&& next_break) {
        std::size_t from = 0;
        while (from <= field.size()) {
            auto [at, len] = next_break(from);
            const std::string_view piece = text::trim(field.substr(from, at - from));
            if (!piece.empty()) {
                candidates.push_back(piece);
            }
            if (at == field.size()) {
                break;
            }
            from = at + len;
        }
    };
    add_pieces([&](std::size_t from) {
        const std::size_t at = field.find_first_of("\r\n", from);
        return std::pair{at == std::string_view::npos ? field.size() : at, std::size_t{1}};
    });
    add_pieces([&](std::size_t from) {
        const std::size_t at = field.find("\n\n", from);
        return std::pair{at == std::string_view::npos ? field.size() : at, std::size_t{2}};
    });

    const SimilarText paste_chars(np);
    std::optional<std::string_view> best;
    double best_ratio = 0.0;
    for (std::string_view candidate : candidates) {
        const std::string nc = normalize_for_match(candidate);
        const std::size_t e = text::char_count(nc);
        if (e < min_len || e > max_len || nc == np) {
            continue;
        }
        const double ratio = paste_chars.ratio(nc);
        if (ratio >= kMinRatio && (!best || ratio >= best_ratio)) {
            best = candidate;
            best_ratio = ratio;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return std::string(*best);
}

bool try_finalize_auto_learn(AppHandle& app, Db& db, std::int64_t transcription_id, std::string_view pasted,
                             std::string_view captured, const AppContext& paste_ctx,
                             const std::optional<PasteInField>& where) {
    const std::optional<std::string> candidate = candidate_edited_text(pasted, captured, where);
    if (!candidate) {
        log_out("[autolearn] finalize: candidate_edited_text returned None (ratio < " + shortest(kMinRatio) +
                " or no plausible substring)");
        return false;
    }
    log_out("[autolearn] finalize: candidate matched (final_text len=" + num(text::char_count(*candidate)) +
            " chars)");

    const std::vector<CorrectionPair> pairs = pairs_from_diff(pasted, *candidate, kContextWidth);
    log_out("[autolearn] finalize: diff produced " + num(pairs.size()) + " pair(s)");
    if (pairs.empty() || pairs.size() > kMaxPairs) {
        log_out("[autolearn] finalize: pair count out of range (0..=" + num(kMaxPairs) + "), skipping");
        return false;
    }
    const std::size_t half = std::max<std::size_t>(8, text::char_count(pasted) / 2);
    for (const CorrectionPair& pair : pairs) {
        const std::size_t wrong_chars = text::char_count(pair.wrong);
        const std::size_t right_chars = text::char_count(pair.right);
        if (wrong_chars > half || right_chars > half) {
            log_out("[autolearn] finalize: longest-pair-half guard rejected (pair of " + num(wrong_chars) + " -> " +
                    num(right_chars) + " chars exceeds half=" + num(half) + ")");
            return false;
        }
    }

    auto recorded = apply_correction_pairs(db, transcription_id, pasted, *candidate,
                                           std::optional<std::string>(paste_ctx.key), now(), kSource);
    if (!recorded) {
        log_err("[quorvel] Auto-learn correction write failed: " + recorded.message());
        return false;
    }
    const std::uint32_t k = recorded.value();
    if (k == 0) {
        return false;
    }
    log_out("[quorvel] Auto-learned " + num(k) + " correction(s) from edit in " + paste_ctx.key);
    static_cast<void>(app.emit("learning://changed", k));

    // The pair with the longest non-blank right side (in bytes), the later
    // one on a tie; the first pair when every right side is blank.
    const CorrectionPair* sample = nullptr;
    for (const CorrectionPair& pair : pairs) {
        if (!text::trim(pair.right).empty() && (!sample || pair.right.size() >= sample->right.size())) {
            sample = &pair;
        }
    }
    if (!sample) {
        sample = &pairs.front();
    }
    const AutoLearnApplied applied{k, paste_ctx.name, sample->wrong, sample->right};
    static_cast<void>(app.emit("auto-learn://applied", applied.serialize()));
    return true;
}

}  // namespace quorvel
