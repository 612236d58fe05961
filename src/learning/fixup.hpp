// The start of a fix-up: the text the user selected, and the recent
// dictation it came from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "clipboard/outcomes.hpp"
#include "context.hpp"
#include "db/db.hpp"
#include "util/result.hpp"

namespace quorvel {

// Nothing was selected, or only whitespace; or nothing could be copied, and
// `reason` tells the user why.
struct FixupNoSelection {
    std::optional<std::string> reason;
    bool operator==(const FixupNoSelection&) const = default;
};

// The reason given when the copy keystroke could not be typed.
inline constexpr const char* kKeysHeldNoSelection =
    "A key was still held down, so the selection could not be copied. Let go of the keys, then press the "
    "fix-up shortcut again.";

// The trimmed selection; no recent dictation is similar enough.
struct FixupNoMatch {
    std::string selection;
    bool operator==(const FixupNoMatch&) const = default;
};

// The dictation the selection came from, and the trimmed selection.
struct FixupMatch {
    RecentTranscription transcription;
    std::string selection;
};

using FixupStart = std::variant<FixupNoSelection, FixupNoMatch, FixupMatch>;

// {"kind":"no-selection"} (with "reason" when there is one),
// {"kind":"no-match","selection":…} or
// {"kind":"match","transcription":{…},"selection":…}, keys in that order.
nlohmann::ordered_json to_json_value(const FixupStart& start);

// The frontmost application, or nothing when none is known.
using CurrentContextFn = std::function<std::optional<AppContext>()>;
// The selected text (not trimmed), nothing when no selection was copied
// (and whether a held key kept the copy keystroke from being typed), or an
// error text. Blocks for a while: it is run off the caller's thread.
using CaptureSelectionFn = std::function<Result<CapturedSelection>()>;

// Reads the frontmost application, captures the selection on a thread of
// its own and looks for the dictation it came from: the most similar one
// (ratio at least 0.6, newer on a tie) among the 50 newest of the last 30
// minutes, of the frontmost application when one is known. A copy held up
// by a key still down gives "no-selection" with kKeysHeldNoSelection. A capture that
// fails to complete gives "copy join: {reason}"; capture and store errors
// are passed on unchanged. Stores nothing.
Result<FixupStart> start_fixup(Db& db, const CurrentContextFn& current_context,
                               const CaptureSelectionFn& capture_selection);

}  // namespace quorvel
