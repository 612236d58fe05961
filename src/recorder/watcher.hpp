// The automatic-learning watcher: after a paste, it follows the text of the
// focused field in the application that received it, waits until the
// user's edits there have settled, finds the edited version of the pasted
// text in the field and learns corrections from it (source "auto"). Its
// rules are listed at the top of watcher.cpp. Its log lines give lengths in
// characters, never the pasted text or what it reads from the field.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "context.hpp"
#include "db/db.hpp"
#include "learning/fixup.hpp"
#include "learning/focused_text.hpp"
#include "recorder/paste_place.hpp"
#include "runtime.hpp"
#include "util/result.hpp"

namespace quorvel {

// Payload of "auto-learn://applied".
struct AutoLearnApplied {
    // Number of corrections recorded.
    std::uint32_t count = 0;
    // The name (not the key) of the application that received the paste.
    std::string app;
    // The sample pair: the one with the longest non-blank `right`.
    std::string sample_wrong;
    std::string sample_right;

    // {"count":…,"app":…,"sample_wrong":…,"sample_right":…}, keys in that order.
    nlohmann::ordered_json serialize() const;

    bool operator==(const AutoLearnApplied&) const = default;
};

// A monotonic clock, a sleeper and a way to start a detached task.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
using TaskSpawner = std::function<Status(std::string name, std::function<void()> task)>;
// Finds the part of a later read that stands where the paste stood (paste_now).
using PasteLocator = std::function<std::string_view(std::string_view captured, const PasteInField& where)>;

// quorvel's own pastes, counted per application key. Text quorvel pasted is
// never an edit by the user: a watcher learns nothing from what it reads
// after a later paste into its application, nor from a read made while
// such a paste is under way. The dictation pipeline begins each paste
// before it is typed and ends it after, counting it unless it failed; it
// starts the paste's watcher after that, so a watcher takes the count at
// its start as its own. The ledger also keeps which applications' fields
// have shown one of the pastes, so a blank field there is known to be one
// the application emptied, not one it hides. Safe to use from several
// threads.
class PasteLedger {
public:
    // A paste into `app_key` is about to be typed.
    void begin_paste(const std::string& app_key);
    // That paste is over: `counted` when its text went to the application
    // (typed, or left on the clipboard for the user to paste), false when
    // the paste failed and nothing reached it.
    void end_paste(const std::string& app_key, bool counted);
    // begin_paste and end_paste(true) in one.
    void note_paste(const std::string& app_key);
    // Pastes into `app_key` that ended counted.
    std::uint64_t pastes_into(const std::string& app_key) const;
    // Whether a paste into `app_key` has begun and not ended.
    bool paste_under_way(const std::string& app_key) const;

    // A field of `app_key` showed one of the pastes.
    void note_paste_seen(const std::string& app_key);
    bool paste_seen_in(const std::string& app_key) const;

private:
    struct App {
        std::uint64_t pastes = 0;
        std::uint32_t under_way = 0;
        bool paste_seen = false;
    };
    mutable std::mutex mu_;
    std::unordered_map<std::string, App> apps_;
};

// The give-up message of a watcher that could not read the application's
// field ("Auto-learn can't read text in …"), as its "toast" says it. It is
// about learning, not about the dictation just made.
std::string auto_learn_unreadable_toast(std::string_view app_name);
bool is_auto_learn_unreadable_toast(std::string_view text);

// What a watcher needs from the desktop and from the runtime. The defaults
// are the production ones, except `current_context`, which the caller
// wires: `[&windows] { return context::current(windows); }`. Left empty, it
// reports no frontmost application, so the watcher never reads the field.
// Each watcher keeps its own copy; the readers may be called by several
// watchers (and the dictation pipeline) at the same time.
struct AutoLearnHooks {
    // Run as one blocking job per tick.
    FocusedTextReader read_focused_text = capture_focused_text;
    // The frontmost application; called on the watcher's own task.
    CurrentContextFn current_context;
    // Whether a dictation is under way (recording or transcribing); the
    // field is not read meanwhile. Left empty: never.
    std::function<bool()> dictation_under_way;
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    Sleeper sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    TaskSpawner spawn = runtime::spawn;
    // quorvel's pastes; every copy of these hooks shares one ledger, so the
    // pipeline's notes reach every watcher started with them.
    std::shared_ptr<PasteLedger> pastes = std::make_shared<PasteLedger>();
    // One call is one word diff of the field against the first read that
    // showed the paste.
    PasteLocator locate_paste = paste_now;
};

// What a watcher compares its reads of the field with: the paste, and where
// it stood in the first accepted read that showed its words. A field of
// more than 10,000 characters (as read) is never compared: it holds no edit,
// as the learning step decides too. The last read compared is remembered
// with its answer, so the same text is never diffed twice in a row.
class PasteComparison {
public:
    explicit PasteComparison(std::string pasted, PasteLocator locate = paste_now);

    // An accepted read (one that holds a piece of the paste): the first of
    // at most 10,000 characters that holds the paste's words (find_paste)
    // fixes where the paste stands.
    void accept(const std::string& captured);
    // The part of `captured` to learn from: the part that stands where the
    // paste stood once that is known (see paste_now), else the read without
    // the words only added around the paste's (without_words_added_around).
    // Nothing for a field of more than 10,000 characters.
    std::optional<std::string> paste_part(const std::string& captured);
    // Whether that part's words differ from the paste's (see
    // same_words_as_paste); false for a field of more than 10,000
    // characters.
    bool differs(const std::string& captured);
    // The same for a part already found.
    bool differs_part(const std::string& part) const;
    // Whether that part differs from the paste only by its end cut off
    // (see with_cut_end_restored): what deleting from the end leaves.
    bool only_end_cut_off(const std::string& captured);

private:
    std::string pasted_;
    PasteLocator locate_;
    std::optional<PasteInField> where_;
    // The last read compared and its part.
    std::optional<std::string> last_read_;
    std::string last_part_;
};

// Starts a watcher for the paste of `cleaned_text` (history row
// `transcription_id`) into the application `paste_ctx`, and returns without
// waiting for it. No watcher starts without a paste context, for a text
// shorter than 4 bytes once trimmed, or when that application's profile has
// learning disabled; each of these writes one line on standard error.
// The watcher takes the count of pastes into that application from
// `hooks.pastes` now, as its paste's own. `app` and `db` must not be null.
void schedule_auto_correction_check(AppHandlePtr app, std::shared_ptr<Db> db, std::int64_t transcription_id,
                                    std::string cleaned_text, std::optional<AppContext> paste_ctx,
                                    AutoLearnHooks hooks);

// Whether `captured` still holds a piece of `pasted` (both trimmed): the
// whole paste when it has fewer than 9 characters, else one of its windows
// of max(8, length / 3) characters taken every half window, skipping
// windows that are only whitespace.
bool has_shared_anchor(std::string_view pasted, std::string_view captured);

// The words of `text` (split at Unicode whitespace) joined by single
// spaces. Case and punctuation stay.
std::string normalize_for_match(std::string_view text);

// The edited version of `pasted` inside the captured field: the whole
// field, one of its lines or one of its paragraphs (each trimmed), whichever
// is most similar to the paste (at least 0.85, the later one on a tie) among
// those that differ from it beyond spacing and whose normalized length lies
// between half and max(16, twice) the paste's. Nothing for an empty paste,
// an empty field or a field of more than 10,000 characters. With `where`,
// only the part of the field that stands where the paste stood is searched
// (see paste_now).
std::optional<std::string> candidate_edited_text(std::string_view pasted, std::string_view captured,
                                                 const std::optional<PasteInField>& where = std::nullopt);

// Learns from one capture of the field: finds the edited text (in the part
// that stands where the paste stood, when that is known), refuses edits of
// no or more than 8 changed stretches or with a side longer than max(8, half
// the paste), stores the corrections for the paste's application and tells
// the pages ("learning://changed", "auto-learn://applied"). Answers whether
// corrections were recorded.
bool try_finalize_auto_learn(AppHandle& app, Db& db, std::int64_t transcription_id, std::string_view pasted,
                             std::string_view captured, const AppContext& paste_ctx,
                             const std::optional<PasteInField>& where = std::nullopt);

}  // namespace quorvel
