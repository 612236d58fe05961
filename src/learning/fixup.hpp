// The start of a fix-up: the text the user selected, and the recent
// dictation it came from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "context.hpp"
#include "db/db.hpp"
#include "util/result.hpp"

namespace quorvel {

// Nothing was selected, or only whitespace.
struct FixupNoSelection {
    bool operator==(const FixupNoSelection&) const = default;
};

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

// {"kind":"no-selection"}, {"kind":"no-match","selection":…} or
// {"kind":"match","transcription":{…},"selection":…}, keys in that order.
nlohmann::ordered_json to_json_value(const FixupStart& start);

// The frontmost application, or nothing when none is known.
using CurrentContextFn = std::function<std::optional<AppContext>()>;
// The selected text (not trimmed), nothing when no selection was copied,
// or an error text. Blocks for a while: it is run off the caller's thread.
using CaptureSelectionFn = std::function<Result<std::optional<std::string>>()>;

// Reads the frontmost application, captures the selection on a thread of
// its own and looks for the dictation it came from: the most similar one
// (ratio at least 0.6, newer on a tie) among the 50 newest of the last 30
// minutes, of the frontmost application when one is known. A capture that
// fails to complete gives "copy join: {reason}"; capture and store errors
// are passed on unchanged. Stores nothing.
Result<FixupStart> start_fixup(Db& db, const CurrentContextFn& current_context,
                               const CaptureSelectionFn& capture_selection);

}  // namespace quorvel
