// Voice commands and snippets: one pass over the dictated words that turns
// spoken commands ("new line", "comma", "scratch that", "all caps on", ...)
// into edits of the text built so far and spoken snippet triggers into
// their expansions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::commands {

// One snippet as the expansion sees it (made from a stored SnippetRow).
struct Snippet {
    std::string trigger;    // the words that fire it
    std::string expansion;  // what replaces them
    bool is_dynamic = false;  // "{{name}}" placeholders are resolved
};

struct VoiceCommandAction {
    enum class Type {
        Newlines,          // count line feeds
        Punctuation,       // mark
        ScratchThat,
        CapThat,
        AllCaps,           // on
        BulletList,
        ClipboardInstead,
        CodeMode,
    };
    Type type;
    int count = 0;
    char mark = 0;
    bool on = false;
};

struct VoiceCommand {
    std::array<std::string_view, 3> words;  // the first `word_count` are used
    std::size_t word_count;
    VoiceCommandAction action;
};

// Tried in this order at every word; the first row whose words all match
// wins. The one-word commands fire on their word wherever it is said
// ("a trial period" ends in a full stop).
extern const std::array<VoiceCommand, 16> VOICE_COMMANDS;

struct VoiceCommandOutcome {
    std::string text;
    bool clipboard_instead = false;  // copy to the clipboard instead of pasting
    bool code_mode = false;          // the user asked for code mode
};

// Answers a placeholder name of a dynamic snippet, or nothing to leave the
// placeholder as written.
using SnippetResolver = std::function<std::optional<std::string>(std::string_view name)>;

// Carries out the spoken commands and snippet triggers of `text`. Words are
// the pieces between runs of White_Space; a word matches a command or
// trigger word when, with the ASCII punctuation at its ends removed and
// lower-cased, it equals it. Commands win over snippets; among snippets, a
// trigger of more words wins, then the given order. Never fails; an empty
// resolver answers nothing.
VoiceCommandOutcome apply_voice_commands_with_snippets(std::string_view text,
                                                       const std::vector<Snippet>& snippets,
                                                       const SnippetResolver& resolver);

// Each word with the ASCII punctuation at its ends removed, lower-cased.
std::vector<std::string> voice_command_tokens(const std::vector<std::string_view>& words);

// The trigger split at runs of White_Space, each piece lower-cased.
// Punctuation stays.
std::vector<std::string> snippet_trigger_words(std::string_view trigger);

// ---- clock variables of dynamic snippets ----

// A local wall-clock reading.
struct LocalTime {
    int year = 1970;
    int month = 1;    // 1 to 12
    int day = 1;      // 1 to 31
    int hour = 0;     // 0 to 23
    int minute = 0;   // 0 to 59
    int weekday = 4;  // 0 = Sunday ... 6 = Saturday
};

// Where snippet variables read the time; tests pass a fixed one.
using LocalClock = std::function<LocalTime()>;

// The given Unix time in the process's local time zone (UTC when the time
// cannot be converted).
LocalTime local_time_at(std::int64_t unix_seconds);
// The current time in the local time zone.
LocalTime local_time_now();

// The clock variables of dynamic snippets: "date" as YYYY-MM-DD, "time" as
// HH:MM (24-hour clock), "day" as the English weekday name ("Monday").
// Names compare exactly; any other name gives nothing.
std::optional<std::string> resolve_clock_variable(std::string_view name, const LocalTime& now);

}  // namespace quorvel::commands
