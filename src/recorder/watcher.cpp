#include "recorder/watcher.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "learning/apply.hpp"
#include "learning/diff.hpp"
#include "learning/similar.hpp"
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

// One stretch of an edit script over characters.
struct PasteRun {
    DiffOp op;
    std::size_t len;
};

std::vector<PasteRun> runs_of(const std::vector<DiffOp>& ops) {
    std::vector<PasteRun> runs;
    for (const DiffOp op : ops) {
        if (runs.empty() || runs.back().op != op) {
            runs.push_back({op, 0});
        }
        ++runs.back().len;
    }
    return runs;
}

// How many characters at the end of `now` were only added after all of
// `was`: the edit script from `was` to `now` (which keeps the longest common
// start first) ends in insertions right after a kept character.
std::size_t added_at_end(std::u32string_view was, std::u32string_view now) {
    const std::vector<PasteRun> runs = runs_of(diff_chars(was, now));
    if (runs.size() < 2 || runs.back().op != DiffOp::Insert || runs[runs.size() - 2].op != DiffOp::Equal) {
        return 0;
    }
    return runs.back().len;
}

// Where the paste [begin, end) of the earlier read lies in the later one,
// as character positions. Text inserted right at the paste's start or right
// after its end is not the paste's; text put in place of the paste's last
// characters is.
std::pair<std::size_t, std::size_t> map_paste(const std::vector<PasteRun>& runs, std::size_t begin,
                                              std::size_t end) {
    std::optional<std::size_t> from;
    std::optional<std::size_t> to;
    std::size_t i = 0;
    std::size_t j = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const PasteRun run = runs[k];
        switch (run.op) {
            case DiffOp::Equal:
                if (!from && begin >= i && begin < i + run.len) {
                    from = j + (begin - i);
                }
                if (!to && end > i && end <= i + run.len) {
                    to = j + (end - i);
                }
                i += run.len;
                j += run.len;
                break;
            case DiffOp::Delete:
                if (!from && begin >= i && begin < i + run.len) {
                    from = j;
                }
                if (!to && end > i && end <= i + run.len) {
                    const bool replaced = end == i + run.len && k + 1 < runs.size() && runs[k + 1].op == DiffOp::Insert;
                    to = replaced ? j + runs[k + 1].len : j;
                }
                i += run.len;
                break;
            case DiffOp::Insert:
                if (!from && i == begin) {
                    from = j + run.len;
                }
                if (!to && i == end) {
                    to = j;
                }
                j += run.len;
                break;
        }
    }
    const std::size_t start = from.value_or(j);
    return {start, std::max(start, to.value_or(j))};
}

// `cut` (the start of `whole`) without its last word when that is a word of
// `whole` cut short: what the user was deleting is gone whole.
std::string without_word_cut_short(std::string_view cut, std::string_view whole) {
    const std::vector<std::string_view> cut_words = text::split_white_space(cut);
    const std::vector<std::string_view> whole_words = text::split_white_space(whole);
    if (cut_words.empty() || cut_words.size() > whole_words.size() ||
        cut_words.back() == whole_words[cut_words.size() - 1]) {
        return std::string(cut);
    }
    return std::string(cut.substr(0, static_cast<std::size_t>(cut_words.back().data() - cut.data())));
}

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

void run_watcher(const Watch& w) {
    const auto start = w.hooks.clock();
    const std::string chunk_shown = num(anchor_chunk_chars(text::char_count(w.pasted)));
    std::uint32_t tick = 0;
    std::uint32_t failures = 0;
    std::uint32_t idle = 0;
    std::optional<std::string> pending_edit;
    std::optional<std::string> last_capture;
    // What stood where the paste stood in the last read the same as the
    // one before it: an edit the user left standing for a while.
    std::optional<std::string> settled_part;
    PasteComparison compare(w.pasted, w.hooks.locate_paste);
    // Whether quorvel has pasted into the application again since this
    // watcher's paste: what the field shows from then on may be its text.
    auto pasted_again = [&] {
        return w.hooks.pastes && w.hooks.pastes->pastes_into(w.paste_ctx.key) != w.pastes_seen;
    };
    // Whether the watch ended where what the field holds next is no longer
    // an edit of the paste (quorvel pasted again, the field was emptied, or
    // the user was dictating again): then only an edit read the same twice
    // in a row is learned.
    bool ended_by_new_text = false;
    // Whether the user was dictating again since the last read.
    bool dictating_since_read = false;
    auto stop_for_later_paste = [&](const std::string& at) {
        if (!pasted_again()) {
            return false;
        }
        log_out(at + "quorvel pasted into " + w.paste_ctx.key +
                " again; learning only from what was read before that paste");
        ended_by_new_text = true;
        return true;
    };
    // Whether this watch has read the paste in the field, and whether it
    // read the field blank before that.
    bool paste_seen = false;
    bool blank_before_paste = false;
    // Learns from what stood where the paste stood, its cut end put back:
    // deleting from the end, to say it again, corrects no word. The history
    // row's final text is that version, the one the corrections come from.
    const std::string pasted_norm = normalize_for_match(w.pasted);
    auto learn = [&](const std::string& part) {
        const std::string restored = with_cut_end_restored(w.pasted, part);
        if (normalize_for_match(part) != pasted_norm && normalize_for_match(restored) == pasted_norm) {
            log_out("[autolearn] finalize: only the paste's end was cut off, nothing corrected; skipping");
            return;
        }
        try_finalize_auto_learn(*w.app, *w.db, w.transcription_id, w.pasted, restored, w.paste_ctx);
    };

    while (w.hooks.clock() - start < kDeadline) {
        w.hooks.sleep(kTickPeriod);
        ++tick;
        const std::string at = "[autolearn] tick " + num(tick) + ": ";
        if (stop_for_later_paste(at)) {
            break;
        }

        // While the user dictates again, the field may hold an edit under
        // way (words deleted to say them anew): it is not read, so that
        // such a field never reads as settled.
        // A read before a dictation into the application and one after it
        // are not the field resting in between.
        if (w.hooks.dictation_under_way && w.hooks.dictation_under_way()) {
            log_out(at + "a dictation is under way; the field is read once it is over");
            const std::optional<AppContext> focus =
                w.hooks.current_context ? w.hooks.current_context() : std::nullopt;
            if (focus && focus->key == w.paste_ctx.key) {
                dictating_since_read = true;
                last_capture.reset();
                idle = 0;
            }
            continue;
        }

        std::optional<AppContext> focus;
        if (w.hooks.current_context) {
            focus = w.hooks.current_context();
        }
        if (!focus || focus->key != w.paste_ctx.key) {
            log_out(at + "focus is in " + optional_key(focus ? std::optional<std::string>(focus->key) : std::nullopt) +
                    " (paste was in " + w.paste_ctx.key + "); waiting for return or finalize");
            if (pending_edit && compare.differs(*pending_edit)) {
                log_out(at + "have a pending edit, finalizing now");
                break;
            }
            continue;
        }

        auto job = runtime::run_blocking(w.hooks.read_focused_text);
        // The pipeline begins a paste before typing it and ends it after: a
        // read that ended before the beginning cannot hold its text; one
        // that ends while the paste is under way may, and is not used.
        if (stop_for_later_paste(at)) {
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
        dictating_since_read = false;
        log_out(at + "captured " + num(text::char_count(captured)) + " chars");

        // A blank field where this watch read the paste was emptied: a chat
        // box sends its text on Enter. Whatever the field holds from now on
        // is new text, not an edit of the paste.
        const bool blank = text::trim(captured).empty();
        if (blank && paste_seen) {
            log_out(at + "the field was emptied; what it holds from now on is new text");
            ended_by_new_text = true;
            break;
        }
        // Read blank before the paste ever showed (the user sent it before
        // the first read, or the focus passed an empty field): text that
        // shows later without the whole paste in it is new text too. The
        // paste showing whole after all means the blank read was a passing
        // one.
        if (blank) {
            blank_before_paste = true;
        } else if (blank_before_paste && !paste_seen && !find_paste(w.pasted, captured)) {
            log_out(at + "the field was emptied; what it holds from now on is new text");
            ended_by_new_text = true;
            break;
        }

        if (!has_shared_anchor(w.pasted, captured)) {
            ++failures;
            log_out(at + "anchor guard rejected (" + num(failures) + "/" + num(kMaxAnchorFailures) +
                    ") — captured doesn't contain a " + chunk_shown + "-char chunk of the paste");
            if (failures >= kMaxAnchorFailures) {
                log_out("[autolearn] giving up — `" + w.paste_ctx.key +
                        "` doesn't expose editor text via UIA. Use the fix-up hotkey to teach quorvel in this app.");
                // An application whose field showed a paste before is read
                // well: its field was emptied or left, and the user is told
                // nothing.
                if (!w.hooks.pastes || !w.hooks.pastes->paste_seen_in(w.paste_ctx.key)) {
                    static_cast<void>(w.app->emit("toast", auto_learn_unreadable_toast(w.paste_ctx.name)));
                }
                return;
            }
            continue;
        }

        failures = 0;
        compare.accept(captured);
        if (!paste_seen && find_paste(w.pasted, captured)) {
            paste_seen = true;
            if (w.hooks.pastes) {
                w.hooks.pastes->note_paste_seen(w.paste_ctx.key);
            }
        }
        pending_edit = captured;
        if (last_capture && *last_capture == captured) {
            ++idle;
            settled_part = compare.paste_part(captured);
            log_out(at + "idle tick " + num(idle) + "/" + num(kIdleThreshold));
        } else {
            // The edit left standing holds while the user only deletes its
            // end (to dictate again), as far as its changes still stand;
            // any other change makes it one under way again.
            if (settled_part) {
                const std::optional<std::string> part = compare.paste_part(captured);
                const std::string before = normalize_for_match(*settled_part);
                const std::string now = part ? normalize_for_match(*part) : std::string();
                if (part && now.size() < before.size() && before.starts_with(now)) {
                    settled_part = with_cut_end_restored(w.pasted, without_word_cut_short(*part, *settled_part));
                } else {
                    settled_part.reset();
                }
            }
            if (idle != 0) {
                log_out(at + "edits resumed, idle counter reset");
            }
            idle = 0;
        }
        last_capture = captured;

        if (idle >= kIdleThreshold) {
            const bool edited = compare.differs(captured);
            // The paste's end deleted and left so for a while: the user may
            // be thinking of what to type there.
            if (edited && compare.only_end_cut_off(captured)) {
                log_out(at + "only the paste's end is cut off; watching on");
                idle = 0;
                continue;
            }
            log_out(at + "idle threshold reached (differs=" + (edited ? "true" : "false") + ")");
            if (edited) {
                learn(*compare.paste_part(captured));
            }
            return;
        }
    }

    // The deadline, the user left the application with an edit pending,
    // quorvel pasted into it again, the field was emptied or the user was
    // still dictating again. In the last three cases an edit still under way
    // (the user deleting to dictate again) is none: only the last read the
    // same twice in a row counts. A field too long to compare holds no edit.
    if (dictating_since_read && !ended_by_new_text) {
        log_out("[autolearn] a dictation was under way at the end; learning only from what was read the same twice");
        ended_by_new_text = true;
    }
    if (ended_by_new_text) {
        if (settled_part && normalize_for_match(*settled_part) != pasted_norm) {
            learn(*settled_part);
        }
    } else if (pending_edit) {
        if (const std::optional<std::string> part = compare.paste_part(*pending_edit)) {
            learn(*part);
        }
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
    : pasted_(std::move(pasted)), pasted_norm_(normalize_for_match(pasted_)), locate_(std::move(locate)) {}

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
        return captured;
    }
    if (!last_read_ || *last_read_ != captured) {
        last_part_ = std::string(locate_ ? locate_(captured, *where_) : paste_now(captured, *where_));
        last_read_ = captured;
    }
    return last_part_;
}

bool PasteComparison::differs(const std::string& captured) {
    const std::optional<std::string> part = paste_part(captured);
    return part && normalize_for_match(*part) != pasted_norm_;
}

bool PasteComparison::only_end_cut_off(const std::string& captured) {
    const std::optional<std::string> part = paste_part(captured);
    return part && normalize_for_match(*part) != pasted_norm_ &&
           normalize_for_match(with_cut_end_restored(pasted_, *part)) == pasted_norm_;
}

std::string with_cut_end_restored(std::string_view pasted, std::string_view part) {
    const std::vector<std::string_view> paste_words = text::split_white_space(pasted);
    const std::vector<std::string_view> part_words = text::split_white_space(part);
    const std::vector<std::string> old_words(paste_words.begin(), paste_words.end());
    const std::vector<std::string> new_words(part_words.begin(), part_words.end());
    // The last stretch of changes, when it runs to the end of both: its
    // deletions come before its insertions.
    std::size_t deleted = 0;
    std::size_t inserted = 0;
    const std::vector<DiffOp> ops = diff_words(old_words, new_words);
    for (auto op = ops.rbegin(); op != ops.rend() && *op != DiffOp::Equal; ++op) {
        ++(*op == DiffOp::Delete ? deleted : inserted);
    }
    if (deleted == 0 || inserted > deleted) {
        return std::string(part);
    }
    // The words typed take the places of the first ones deleted; the
    // paste's words after those were cut off. The last word typed may be
    // the paste's word in its place, cut short.
    const std::size_t first_deleted = paste_words.size() - deleted;
    std::size_t replaced = inserted;
    bool cut_short = false;
    if (inserted > 0) {
        const std::string_view last = part_words.back();
        const std::string_view in_place = paste_words[first_deleted + inserted - 1];
        cut_short = last.size() < in_place.size() && in_place.starts_with(last);
        replaced -= cut_short ? 1 : 0;
    }
    if (!cut_short && replaced == deleted) {
        return std::string(part);
    }
    const auto offset = [](std::string_view whole, std::string_view word) {
        return static_cast<std::size_t>(word.data() - whole.data());
    };
    const std::size_t back = first_deleted + replaced;
    if (cut_short) {
        return std::string(part.substr(0, offset(part, part_words.back()))) +
               std::string(pasted.substr(offset(pasted, paste_words[back])));
    }
    // Whole words cut off: they come back after the part's last word, as
    // the paste spaced them.
    const std::size_t end = part_words.empty() ? 0 : offset(part, part_words.back()) + part_words.back().size();
    const std::size_t from = back > 0 ? offset(pasted, paste_words[back - 1]) + paste_words[back - 1].size()
                                      : offset(pasted, paste_words[back]);
    return std::string(part.substr(0, end)) + std::string(pasted.substr(from));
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

std::optional<PasteInField> find_paste(std::string_view pasted, std::string_view captured) {
    const std::string_view paste = text::trim(pasted);
    const std::size_t first = paste.empty() ? std::string_view::npos : captured.find(paste);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    return PasteInField{std::string(captured), first, captured.rfind(paste) + paste.size()};
}

std::string_view paste_now(std::string_view captured, const PasteInField& where) {
    if (captured == where.field) {
        return captured.substr(where.begin, where.end - where.begin);
    }
    const std::vector<text::CharSpan> old_spans = text::char_spans(where.field);
    const std::vector<text::CharSpan> new_spans = text::char_spans(captured);
    std::u32string old_chars;
    std::u32string new_chars;
    old_chars.reserve(old_spans.size());
    new_chars.reserve(new_spans.size());
    for (const text::CharSpan& c : old_spans) {
        old_chars.push_back(c.cp);
    }
    for (const text::CharSpan& c : new_spans) {
        new_chars.push_back(c.cp);
    }
    // The paste's edges as character positions in the earlier read.
    auto index_of = [&](std::size_t byte) {
        return static_cast<std::size_t>(
            std::lower_bound(old_spans.begin(), old_spans.end(), byte,
                             [](const text::CharSpan& c, std::size_t b) { return c.offset < b; }) -
            old_spans.begin());
    };
    const std::size_t begin = index_of(where.begin);
    const std::size_t end = std::max(begin, index_of(where.end));

    auto [from, to] = map_paste(runs_of(diff_chars(old_chars, new_chars)), begin, end);
    // Where the new text could as well stand a few letters inside the
    // paste ("HHello", "cats.s."), the diff of the whole field may have put
    // it there: text added only before all of the paste or only after all
    // of it is left out too.
    const std::u32string_view was = std::u32string_view(old_chars).substr(begin, end - begin);
    to -= added_at_end(was, std::u32string_view(new_chars).substr(from, to - from));
    const std::u32string was_reversed(was.rbegin(), was.rend());
    const std::u32string now_reversed(new_chars.rbegin() + static_cast<std::ptrdiff_t>(new_chars.size() - to),
                                      new_chars.rend() - static_cast<std::ptrdiff_t>(from));
    from += added_at_end(was_reversed, now_reversed);
    auto byte_at = [&](std::size_t index) {
        return index < new_spans.size() ? new_spans[index].offset : captured.size();
    };
    return captured.substr(byte_at(from), byte_at(to) - byte_at(from));
}

std::optional<std::string> candidate_edited_text(std::string_view pasted, std::string_view captured,
                                                 const std::optional<PasteInField>& where) {
    const std::string np = normalize_for_match(pasted);
    std::string_view field = text::trim(captured);
    if (np.empty() || field.empty() || text::char_count(field) > kMaxFieldChars) {
        return std::nullopt;
    }
    if (where) {
        field = text::trim(paste_now(captured, *where));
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
