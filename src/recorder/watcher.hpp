// The automatic-learning watcher: after a paste, it follows the text of the
// focused field in the application that received it, waits until the
// user's edits there have settled, finds the edited version of the pasted
// text in the field and learns corrections from it (source "auto"). Its
// log lines give lengths in characters, never the pasted text or what it
// reads from the field.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "context.hpp"
#include "db/db.hpp"
#include "learning/fixup.hpp"
#include "learning/focused_text.hpp"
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
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    Sleeper sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    TaskSpawner spawn = runtime::spawn;
};

// Starts a watcher for the paste of `cleaned_text` (history row
// `transcription_id`) into the application `paste_ctx`, and returns without
// waiting for it. No watcher starts without a paste context, for a text
// shorter than 4 bytes once trimmed, or when that application's profile has
// learning disabled; each of these writes one line on standard error.
// `app` and `db` must not be null.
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

// What the field held around the pasted text when a read first showed the
// paste there: the text before its first occurrence and the text after its
// last. With the paste in the field more than once, what lies between the
// occurrences may be the dictation's, so it belongs to neither side.
struct PasteSurroundings {
    std::string before;
    std::string after;

    bool operator==(const PasteSurroundings&) const = default;
};

// The surroundings of `pasted` (trimmed) in `captured`; nothing when the
// field does not hold the paste as it was pasted. A side where a word runs
// on across the paste's edge is left empty: that is more likely the user's
// edit of the pasted word than text the field held.
std::optional<PasteSurroundings> paste_surroundings(std::string_view pasted, std::string_view captured);

// `captured` without the parts of `around` it still holds unchanged: the
// longest stretch of `around.before` it starts with and of `around.after`
// it ends with. Text the field held before the paste is not the user's edit
// of the dictation. Where the user changed part of a side, the kept part
// ends at whitespace, so no word is cut in two.
std::string_view without_surroundings(std::string_view captured, const PasteSurroundings& around);

// The edited version of `pasted` inside the captured field: the whole
// field, one of its lines or one of its paragraphs (each trimmed), whichever
// is most similar to the paste (at least 0.85, the later one on a tie) among
// those that differ from it beyond spacing and whose normalized length lies
// between half and max(16, twice) the paste's. Nothing for an empty paste,
// an empty field or a field of more than 10,000 characters. With `around`,
// the unchanged surroundings of the paste are left out of the field first.
std::optional<std::string> candidate_edited_text(std::string_view pasted, std::string_view captured,
                                                 const std::optional<PasteSurroundings>& around = std::nullopt);

// Learns from one capture of the field: finds the edited text (leaving out
// the paste's unchanged surroundings when they are known), refuses edits of
// no or more than 8 changed stretches or with a side longer than max(8, half
// the paste), stores the corrections for the paste's application and tells
// the pages ("learning://changed", "auto-learn://applied"). Answers whether
// corrections were recorded.
bool try_finalize_auto_learn(AppHandle& app, Db& db, std::int64_t transcription_id, std::string_view pasted,
                             std::string_view captured, const AppContext& paste_ctx,
                             const std::optional<PasteSurroundings>& around = std::nullopt);

}  // namespace quorvel
