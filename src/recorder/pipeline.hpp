// The stages of one dictation between the stop of its recording and its
// pasted text: the audio clip, the focused application and its profile, the
// transcription prompt, the clean-up chain, the usage event, the copy
// instead of a paste, and the history row with the hand-off to the
// automatic-learning watcher. The recorder (recorder/recorder.hpp) runs
// them in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "clipboard/text_transfer.hpp"
#include "commands.hpp"
#include "context.hpp"
#include "db/db.hpp"
#include "forms/detect.hpp"
#include "platform/audio_input.hpp"
#include "platform/clipboard.hpp"
#include "platform/frontmost_window.hpp"
#include "platform/key_sender.hpp"
#include "recorder/watcher.hpp"
#include "settings.hpp"
#include "transcribe/mod.hpp"
#include "util/result.hpp"

namespace quorvel {

inline constexpr std::string_view kToastEvent = "toast";
inline constexpr std::string_view kFinalEvent = "transcription://final";
inline constexpr std::string_view kLearningChangedEvent = "learning://changed";
inline constexpr std::string_view kCopiedInsteadToast =
    "Copied to clipboard (skipped paste \u2014 said 'clipboard instead').";
// How long the message about a paste held up by a key waits for the user to
// let go of the keys before it is told all the same.
inline constexpr std::chrono::seconds kKeysUpLimit{30};
// Budget of the transcription prompt, in bytes.
inline constexpr std::size_t kPromptBudgetBytes = 800;

// Describes the focused form field; nothing when the platform cannot tell.
using FieldHintReader = std::function<std::optional<forms::FieldHint>()>;

// The desktop as a dictation reaches it. The shell builds it once from the
// platform's backends (tests from the fakes); the recorder keeps it for the
// life of the process.
struct DictationDesktop {
    // The microphone. Required.
    std::shared_ptr<platform::AudioInput> audio_input;
    // The clipboard: the copy of "clipboard instead" and the "clipboard"
    // snippet variable. Required.
    std::shared_ptr<platform::Clipboard> clipboard;
    // The synthetic keystrokes of a paste. Required (text_transfer uses it).
    std::shared_ptr<platform::KeySender> keys;
    // The frontmost application. Required.
    std::shared_ptr<platform::FrontmostWindow> windows;
    // Paste and selection capture over the three above; one per process, so
    // that every clipboard operation waits for the one before. Required.
    std::shared_ptr<TextTransfer> text_transfer;
    // The focused form field. Empty: no reader, and form-aware formatting
    // leaves every text unchanged.
    FieldHintReader read_field_hint;
    // The local wall clock of the "date", "time" and "day" snippet variables.
    commands::LocalClock local_clock = commands::local_time_now;
    // What every automatic-learning watcher is started with. An empty
    // `current_context` is wired to the frontmost application of `windows`;
    // every paste is noted in its ledger `pastes`.
    AutoLearnHooks auto_learn;

    // The production shape: a TextTransfer made over the given clipboard,
    // keys and windows, no form-field reader, the real clock and watcher.
    static DictationDesktop over(std::shared_ptr<platform::AudioInput> audio_input,
                                 std::shared_ptr<platform::Clipboard> clipboard,
                                 std::shared_ptr<platform::KeySender> keys,
                                 std::shared_ptr<platform::FrontmostWindow> windows,
                                 TextTransfer::Timing timing = {});
};

// ---- the small functions of the stages ----

// Writes the 16 kHz samples as a WAV file "{unix millis}.wav" in the folder
// "audio" of `data_dir` (created with its parents when missing) and answers
// its path. The folder is the user's alone (0700) and so is the file (0600).
// Errors: the file system's description, or the encoder's text.
Result<std::filesystem::path> persist_audio_clip(std::span<const float> samples,
                                                 const std::filesystem::path& data_dir);

// The profile's prompt and the global prompt, each trimmed, joined by one
// blank; the one that is not empty alone; or the empty text.
std::string merge_prompt(const std::optional<std::string>& profile_prompt, std::string_view global_prompt);

// `base` trimmed, followed by each trimmed term that is not empty and not
// yet seen (the base's words count as seen), each after one blank, as long
// as the result stays within `budget` bytes; the first term that does not
// fit ends the list.
std::string budgeted_join(std::string_view base, const std::vector<std::string>& terms, std::size_t budget);

// The `term` of each row, in order, unchanged.
std::vector<std::string> vocabulary_prompt_terms(const std::vector<VocabularyRow>& rows);
// The trimmed `right` of each row, in order, leaving out the empty ones.
std::vector<std::string> correction_prompt_terms(const std::vector<CorrectionRow>& rows);

// Where the variables of dynamic snippets come from during one dictation.
struct SnippetVariables {
    // The selection captured before the snippets ran; nothing when none was.
    std::optional<std::string> selection;
    // The local clock; an empty one makes the clock variables absent.
    commands::LocalClock clock;
    // The clipboard; null makes "clipboard" absent.
    platform::Clipboard* clipboard = nullptr;
    // The paste and capture operations over that clipboard. When set,
    // "clipboard" is the user's text as it knows it: a paste's pasted text
    // waiting for its restore is not the user's.
    TextTransfer* transfer = nullptr;
};

// "day" (the weekday's English name), "date" (YYYY-MM-DD), "time" (HH:MM,
// 24-hour), "clipboard" (its text right now) and "selection"; names compare
// exactly. Nothing for any other name, or when the source has nothing.
std::optional<std::string> resolve_snippet_variable(std::string_view name, const SnippetVariables& from);

// Milliseconds of `samples` samples at 16 kHz, rounded down.
std::int64_t duration_ms_of(std::size_t samples);

// The "dictation_completed" properties: "words", "chars", "duration_ms",
// "language" (the cloudLanguage setting), "mode" (cloudMode), "engine".
nlohmann::ordered_json dictation_properties(std::string_view final_text, std::int64_t duration_ms,
                                            const Settings& settings);

namespace pipeline {

// What the preparation found out; lives until the dictation ends.
struct Preparation {
    std::int64_t duration_ms = 0;
    std::optional<std::filesystem::path> clip;
    std::optional<AppContext> context;
    // Only an enabled profile; a disabled one sets `not_logged` instead.
    std::optional<AppProfileRow> profile;
    bool not_logged = false;
    std::optional<forms::FieldHint> hint;
    std::string prompt;
    std::string model;
    TranscribeOptions options;
};

// Duration, clip, application and profile, form-field hint, prompt, model
// name and transcription options. Never fails: what cannot be read is
// left out.
Preparation prepare(std::span<const float> samples, const Settings& settings,
                    const std::filesystem::path& data_dir, Db& db, const DictationDesktop& desktop);

// Hands the cloudLanguage and cloudMode settings to a cloud engine; other
// engines get nothing.
Status hand_call_settings(Transcriber& engine, const Settings& settings);

struct Cleaned {
    std::string text;
    bool clipboard_instead = false;
};

// The clean-up chain from the raw transcript to the final text: sentence
// clean-up, learned replacements, snippets and voice commands (capturing the
// selection first when a dynamic snippet uses "{{selection}}"), profile
// post-processing, repeated words, hallucinated phrases, form-aware
// formatting.
Cleaned clean_up(std::string_view raw, const Preparation& prep, Db& db, const DictationDesktop& desktop);

// Sends "dictation_completed" when the user is signed in and the text is
// not empty; returns at once. Throws when no sender thread can be started.
void send_usage_event(std::string_view final_text, const Preparation& prep, const Settings& settings);

// Puts the text on the clipboard instead of pasting it and tells the user.
Status copy_instead(AppHandle& app, const DictationDesktop& desktop, std::string_view text);

// What the user is told when a key held down kept the paste keystroke
// `keys` ("Ctrl+V") from being typed.
std::string left_on_clipboard_toast(std::string_view keys);

// Pastes the text into the focused window, the application `into` (the
// frontmost one when the recording stopped). The paste is noted in the
// watchers' ledger first, so that no earlier watcher of that application
// learns the text as an edit. When a key held down kept the paste keystroke
// from being typed, the text stays on the clipboard and the answer is false;
// the user is told so once they have let go of every key (at most
// kKeysUpLimit later, from a task of its own): a notification shown while
// the keys are held could expire before they look. True once pasted.
// Errors: the clipboard's or the key sender's.
Result<bool> paste(const AppHandlePtr& app, const DictationDesktop& desktop, std::string_view text,
                   const std::optional<AppContext>& into);

// The history row, "learning://changed" and the watcher hand-off (not for a
// text left on the clipboard); or, when the dictation is not logged, the
// removal of its clip.
void log_and_learn(const AppHandlePtr& app, const std::shared_ptr<Db>& db, const Preparation& prep,
                   const Settings& settings, std::string_view raw, std::string_view final_text,
                   bool clipboard_instead, std::chrono::steady_clock::time_point started,
                   const DictationDesktop& desktop);

}  // namespace pipeline
}  // namespace quorvel
