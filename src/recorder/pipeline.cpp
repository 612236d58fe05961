/*
 * Carries one dictation from recorded samples to delivered text, in stages that a caller runs one
 * by one. `prepare` collects the clip, application, profile, prompt and model into a
 * `Preparation`, which the clean-up, usage and history stages read later. The raw transcript then
 * goes through `clean_up`, whose result also says whether the speaker asked for the clipboard in
 * place of a paste. Selection capture, paste and copy share the one `TextTransfer` of the desktop,
 * and pastes are also noted in a ledger shared with the learning watchers. Lookups that fail while
 * preparing or cleaning up cost a feature and not the dictation, while failed pastes and copies
 * are returned as errors.
 */
#include "recorder/pipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "analytics.hpp"
#include "audio/wav.hpp"
#include "cleanup/postprocess.hpp"
#include "cleanup/scrub.hpp"
#include "cleanup/text.hpp"
#include "forms/classify.hpp"
#include "forms/format.hpp"
#include "recorder/apply_corrections.hpp"
#include "runtime.hpp"
#include "transcribe/cloud.hpp"
#include "util/clock.hpp"
#include "util/private_files.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

// With the two limits below, at most 20 + 10 + 10 = 40 terms compete for the room in the prompt.
constexpr std::int64_t kAppVocabularyTerms = 20;
constexpr std::int64_t kGlobalVocabularyTerms = 10;
constexpr std::int64_t kAppCorrectionTerms = 10;
// Far above the prompt limits because these rows are applied to the finished text and take no room
// in the prompt.
constexpr std::int64_t kReplacementRows = 200;
// Searched for as this exact text, so a spelling with blanks inside the braces does not trigger a
// selection capture.
constexpr std::string_view kSelectionPlaceholder = "{{selection}}";

// One log line, written with a single call so that concurrent lines never mix.
void log_line(std::FILE* stream, std::string line) {
    // The line break joins the text before the write; a second write for it could let another
    // thread's line slip in between.
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// Takes `terms` by value so that a temporary list hands over its strings without copying them.
void append_terms(std::vector<std::string>& into, std::vector<std::string> terms) {
    for (std::string& t : terms) {
        into.push_back(std::move(t));
    }
}

}  // namespace

DictationDesktop DictationDesktop::over(std::shared_ptr<platform::AudioInput> audio_input,
                                        std::shared_ptr<platform::Clipboard> clipboard,
                                        std::shared_ptr<platform::KeySender> keys,
                                        std::shared_ptr<platform::FrontmostWindow> windows,
                                        TextTransfer::Timing timing) {
    DictationDesktop d;
    d.audio_input = std::move(audio_input);
    d.clipboard = std::move(clipboard);
    d.keys = std::move(keys);
    d.windows = std::move(windows);
    // The transfer refers to the three objects, which the struct keeps alive
    // (declared before it, so destroyed after it).
    d.text_transfer = std::make_shared<TextTransfer>(*d.clipboard, *d.keys, *d.windows, timing);
    // The transfer refers to the pointed-to objects, not to the members of `d`, so moving or
    // copying the struct leaves it valid. Replacing one of those three members later would not
    // redirect the transfer, and could destroy an object it still uses.
    return d;
}

Result<std::filesystem::path> persist_audio_clip(std::span<const float> samples,
                                                 const std::filesystem::path& data_dir) {
    // What the user said is theirs alone: the folder 0700, the clip 0600.
    const std::filesystem::path folder = data_dir / "audio";
    // The folder has to exist before the write below, and a failure here ends the call before
    // anything is encoded.
    if (Status made = make_private_folder(folder); !made) {
        return made.error();
    }
    const std::filesystem::path path = folder / (std::to_string(now_millis()) + ".wav");
    // Encoding finishes in memory first, so an encoder error leaves no file behind.
    auto bytes = encode_wav_16k_mono(samples);
    if (!bytes) {
        return bytes.error();
    }
    if (Status written = write_private_file(path, *bytes); !written) {
        return written.error();
    }
    return path;
}

std::string merge_prompt(const std::optional<std::string>& profile_prompt, std::string_view global_prompt) {
    // Both views point into the arguments, which is why each return builds a string of its own. A
    // missing profile prompt and one of blanks alone both end up as an empty view. For example,
    // "Use commas. " with " Names: Ana" gives "Use commas. Names: Ana".
    const std::string_view p = profile_prompt ? text::trim(*profile_prompt) : std::string_view();
    const std::string_view g = text::trim(global_prompt);
    if (!p.empty() && !g.empty()) {
        std::string out(p);
        out.push_back(' ');
        out.append(g);
        return out;
    }
    return std::string(p.empty() ? g : p);
}

// With base "Hello", budget 12 and the terms "Hello", "Kafka", "Postgres": the first is already
// seen, the second makes 5 + 1 + 5 = 11 bytes and fits, the third would make 11 + 1 + 8 = 20 and
// ends the list. The base itself is not shortened, so one that is already over the budget comes
// back whole, without terms.
std::string budgeted_join(std::string_view base, const std::vector<std::string>& terms, std::size_t budget) {
    std::string out(text::trim(base));
    // Holds copies, since `out` grows below and may move its buffer, which would leave views into
    // it dangling. Terms are compared whole and with their case: a term of two words is not
    // recognised as seen just because the base holds both words.
    std::set<std::string, std::less<>> seen;
    for (std::string_view word : text::split_white_space(out)) {
        seen.emplace(word);
    }
    for (const std::string& raw : terms) {
        const std::string_view term = text::trim(raw);
        if (term.empty() || seen.contains(term)) {
            continue;
        }
        const std::size_t separator = out.empty() ? 0 : 1;
        if (out.size() + separator + term.size() > budget) {
            // Stopping here, and not trying shorter terms further on, keeps the caller's order as
            // the order of importance.
            break;
        }
        if (separator != 0) {
            out.push_back(' ');
        }
        out.append(term);
        seen.emplace(term);
    }
    return out;
}

// Blank or repeated terms may pass through here; `budgeted_join` trims them and drops them.
std::vector<std::string> vocabulary_prompt_terms(const std::vector<VocabularyRow>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const VocabularyRow& row : rows) {
        out.push_back(row.term);
    }
    return out;
}

// Just the corrected spelling reaches the prompt, so the transcriber is not shown the wrong one.
std::vector<std::string> correction_prompt_terms(const std::vector<CorrectionRow>& rows) {
    std::vector<std::string> out;
    for (const CorrectionRow& row : rows) {
        const std::string_view right = text::trim(row.right);
        if (!right.empty()) {
            out.emplace_back(right);
        }
    }
    return out;
}

std::optional<std::string> resolve_snippet_variable(std::string_view name, const SnippetVariables& from) {
    if (name == "selection") {
        // Answers the text captured earlier by `clean_up`; no capture starts from here.
        return from.selection;
    }
    if (name == "clipboard") {
        if (from.clipboard == nullptr) {
            return std::nullopt;
        }
        // Read at the moment a snippet asks for it. The transfer is preferred because the raw
        // clipboard may still hold the text of a paste that has not been restored yet. A failed
        // read counts as an absent variable.
        auto read = from.transfer != nullptr ? from.transfer->user_text() : from.clipboard->read_text();
        if (!read) {
            return std::nullopt;
        }
        return std::move(read.value());
    }
    if (name == "day" || name == "date" || name == "time") {
        // The clock is tested before it is called, as an empty one cannot be.
        if (!from.clock) {
            return std::nullopt;
        }
        return commands::resolve_clock_variable(name, from.clock());
    }
    return std::nullopt;
}

std::int64_t duration_ms_of(std::size_t samples) {
    // Multiplied before dividing so that parts of a second survive: 24007 samples give 24007000 /
    // 16000 = 1500 ms, while dividing first would give 1000.
    return static_cast<std::int64_t>(samples) * 1000 / 16000;
}

// Counts and settings go into the event, but not the text itself. "call me at five" is reported as
// 4 words.
nlohmann::ordered_json dictation_properties(std::string_view final_text, std::int64_t duration_ms,
                                            const Settings& settings) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["words"] = text::split_white_space(final_text).size();
    p["chars"] = text::char_count(final_text);
    p["duration_ms"] = duration_ms;
    p["language"] = settings.cloud_language;
    p["mode"] = settings.cloud_mode;
    p["engine"] = "cloud";
    return p;
}

namespace pipeline {

Preparation prepare(std::span<const float> samples, const Settings& settings,
                    const std::filesystem::path& data_dir, Db& db, const DictationDesktop& desktop) {
    Preparation prep;
    prep.duration_ms = duration_ms_of(samples.size());

    if (settings.keep_audio_clips) {
        auto clip = persist_audio_clip(samples, data_dir);
        if (clip) {
            prep.clip = std::move(clip.value());
        } else {
            // A clip that cannot be saved is logged and the dictation goes on; `prep.clip` stays
            // empty, so the history row gets no audio path.
            log_line(stderr, "[quorvel] Failed to persist audio clip: " + clip.message());
        }
    }

    if (desktop.windows) {
        prep.context = context::current(*desktop.windows);
    }
    if (prep.context) {
        // Two checks, since the query may fail or may succeed without finding a profile. Both
        // leave the dictation on the defaults.
        auto profile = db.get_app_profile(prep.context->key);
        if (profile && profile.value()) {
            if (profile.value()->enabled) {
                prep.profile = std::move(*profile.value());
            } else {
                // `prep.profile` stays empty here, so later stages treat a disabled profile like
                // none and use their defaults; this flag is what keeps the dictation out of the
                // history.
                prep.not_logged = true;
            }
        }
    }

    // The reader is called when the setting is on and an application was found. Without a hint,
    // `clean_up` skips its form formatting.
    if (settings.form_aware_dictation && prep.context && desktop.read_field_hint) {
        prep.hint = desktop.read_field_hint();
    }

    const std::optional<std::string> no_template;
    prep.prompt = merge_prompt(prep.profile ? prep.profile->prompt_template : no_template, settings.initial_prompt);
    if (prep.context) {
        // The order sets the priority when the budget runs out: vocabulary of this application
        // first, then global vocabulary, then corrections. A term present in two lists is added
        // once by `budgeted_join`.
        std::vector<std::string> terms;
        if (auto rows = db.top_vocab_for_app(prep.context->key, kAppVocabularyTerms)) {
            append_terms(terms, vocabulary_prompt_terms(rows.value()));
        }
        if (auto rows = db.top_vocab_global(kGlobalVocabularyTerms)) {
            append_terms(terms, vocabulary_prompt_terms(rows.value()));
        }
        if (auto rows = db.top_corrections_for_app(prep.context->key, kAppCorrectionTerms)) {
            append_terms(terms, correction_prompt_terms(rows.value()));
        }
        // Without terms the merged prompt stays as it is, and the byte budget is not applied to
        // it.
        if (!terms.empty()) {
            prep.prompt = budgeted_join(prep.prompt, terms, kPromptBudgetBytes);
        }
    }

    // A preferred model made of blanks counts as not set and falls back to the global setting.
    if (prep.profile && prep.profile->preferred_model && !text::trim(*prep.profile->preferred_model).empty()) {
        prep.model = *prep.profile->preferred_model;
    } else {
        prep.model = settings.whisper_model;
    }

    prep.options.language = settings.language;
    prep.options.prompt = prep.prompt;
    prep.options.temperature.reset();
    prep.options.beam_size = 5;
    return prep;
}

Status hand_call_settings(Transcriber& engine, const Settings& settings) {
    // The cast gives null for an engine of another kind, which then counts as success.
    if (CloudTranscriber* cloud = transcriber_cast<CloudTranscriber>(engine)) {
        return cloud->set_call_settings(settings.cloud_language, settings.cloud_mode);
    }
    return ok_status();
}

// The order of the steps matters, as each works on the text the one before produced. Learned
// replacements run before the voice commands, so a corrected word can still match a snippet
// trigger, and the form formatting runs last, so no later step alters the value it wrote.
Cleaned clean_up(std::string_view raw, const Preparation& prep, Db& db, const DictationDesktop& desktop) {
    std::string text = cleanup::cleanup_text(raw);

    // Learned replacements.
    if (!text.empty() && prep.context && (!prep.profile || prep.profile->auto_apply_replacements)) {
        // The rows belong to one application, hence the need for a context. With no profile, both
        // the replacements and phonetic matching are on.
        if (auto rows = db.top_corrections_for_app(prep.context->key, kReplacementRows)) {
            const bool phonetic = prep.profile ? prep.profile->phonetic_match : true;
            text = apply_replacements(text, rows.value(), phonetic);
        }
    }

    // Snippets, and the selection a dynamic one may ask for.
    std::vector<commands::Snippet> snippets;
    // If the snippets cannot be read the list stays empty, and the voice commands below still run.
    if (auto rows = db.list_snippets()) {
        snippets.reserve(rows->size());
        for (SnippetRow& row : rows.value()) {
            snippets.push_back(commands::Snippet{std::move(row.trigger), std::move(row.expansion), row.is_dynamic});
        }
    } else {
        log_line(stderr, "[quorvel] list_snippets failed: " + rows.message());
    }
    SnippetVariables variables;
    variables.clock = desktop.local_clock;
    variables.clipboard = desktop.clipboard.get();
    variables.transfer = desktop.text_transfer.get();
    // Looks at the stored snippets and not at what was said, so one dynamic snippet with the
    // placeholder is enough to cause a capture in each dictation. The capture comes before the
    // commands run because the resolver can only hand out a selection already stored.
    const bool wants_selection = std::any_of(snippets.begin(), snippets.end(), [](const commands::Snippet& s) {
        return s.is_dynamic && s.expansion.find(kSelectionPlaceholder) != std::string::npos;
    });
    if (wants_selection && desktop.text_transfer) {
        std::shared_ptr<TextTransfer> transfer = desktop.text_transfer;
        // The task holds its own share of the transfer, so the object stays alive for as long as
        // the capture runs.
        auto captured = runtime::run_blocking([transfer] { return transfer->capture_selection(); });
        // Three levels to pass: the capture may fail, may find nothing, or may find something
        // without text. In each case "selection" stays absent.
        if (captured && captured.value() && captured.value()->text) {
            variables.selection = std::move(*captured.value()->text);
        }
    }
    const commands::VoiceCommandOutcome outcome = commands::apply_voice_commands_with_snippets(
        text, snippets, [&variables](std::string_view name) { return resolve_snippet_variable(name, variables); });

    // Profile post-processing.
    const cleanup::PostprocessMode mode =
        prep.profile ? cleanup::postprocess_mode_from_profile(prep.profile->postprocess_mode)
                     : cleanup::PostprocessMode::Default;
    const cleanup::CodeCase code_case =
        prep.profile ? cleanup::code_case_from_profile(prep.profile->code_case) : cleanup::CodeCase::Snake;
    // The mode comes from the profile, while `code_mode` comes from what was spoken in this
    // dictation.
    text = cleanup::postprocess::apply(outcome.text, mode, outcome.code_mode, code_case);

    // Tested again because the commands and the post-processing may have left nothing. Repeats are
    // collapsed first, so the scrubbing sees the phrases without them.
    if (!text.empty()) {
        text = cleanup::scrub_hallucinations(cleanup::collapse_repeats(text));
    }

    // Form-aware formatting. The log line names the kind and the lengths
    // only: the text may hold a card or phone number.
    if (prep.hint) {
        const forms::FieldKind kind = forms::classify(*prep.hint);
        if (kind != forms::FieldKind::None && !text.empty()) {
            const std::size_t before = text::char_count(text);
            text = forms::format(kind, text);
            log_line(stdout, "[quorvel] form-aware: kind=" + std::string(forms::field_kind_name(kind)) + " (" +
                                 std::to_string(before) + " chars -> " + std::to_string(text::char_count(text)) +
                                 " chars)");
        }
    }

    return Cleaned{std::move(text), outcome.clipboard_instead};
}

void send_usage_event(std::string_view final_text, const Preparation& prep, const Settings& settings) {
    // An empty `google_sub` means that no user is signed in, and then nothing is sent.
    if (settings.google_sub.empty() || final_text.empty()) {
        return;
    }
    analytics::track("dictation_completed", settings.google_sub,
                     dictation_properties(final_text, prep.duration_ms, settings));
}

Status copy_instead(AppHandle& app, const DictationDesktop& desktop, std::string_view text) {
    // Through the transfer, so that neither a restore pending from an
    // earlier paste nor a selection capture under way puts an older text
    // back over this copy.
    if (desktop.text_transfer) {
        // The toast is emitted after the copy has succeeded, so the user is not told of a copy
        // that failed.
        if (Status copied = desktop.text_transfer->copy_text(text); !copied) {
            return copied;
        }
    } else if (auto written = desktop.clipboard->write_text(text); !written) {
        return written.error();
    }
    (void)app.emit(kToastEvent, nlohmann::ordered_json(std::string(kCopiedInsteadToast)));
    return ok_status();
}

std::string left_on_clipboard_toast(std::string_view keys) {
    return "A key was still held down, so the text was not pasted. It is on the clipboard: paste it with " +
           std::string(keys) + ".";
}

namespace {

// Emits the toast `message` once the user holds no key down (or after
// kKeysUpLimit), from a task of its own; at once when no task can start.
void toast_once_keys_up(const AppHandlePtr& app, const std::shared_ptr<platform::KeySender>& keys,
                        std::string message) {
    // Captures by value, because the task may run it after the function has returned. The task
    // gets a copy, which leaves this one usable when the spawn fails.
    auto tell = [app, message] { (void)app->emit(kToastEvent, nlohmann::ordered_json(message)); };
    if (keys) {
        Status started = runtime::spawn("toast once keys are up", [keys, tell] {
            (void)keys->wait_until_keys_up(kKeysUpLimit);
            tell();
        });
        if (started) {
            return;
        }
    }
    tell();
}

}  // namespace

// Relies on `desktop.text_transfer` being set; unlike `copy_instead`, it has no fallback to the
// plain clipboard.
Result<bool> paste(const AppHandlePtr& app, const DictationDesktop& desktop, std::string_view text,
                   const std::optional<AppContext>& into) {
    // Begun before the keystroke: a watcher's read that ends after this may
    // hold the text. A paste held up by a key counts too: its text waits on
    // the clipboard for the user to paste it. One that failed before its
    // keystroke does not; one that failed after it may have reached the
    // window, and counts. However it ends (an exception too), it ends.
    struct LedgerEntry {
        PasteLedger* ledger;
        const std::string* key;
        // Starts as true so that an exception thrown by the paste, which skips the assignment
        // further down, still counts as a paste that may have reached the window.
        bool counted = true;
        ~LedgerEntry() {
            if (ledger != nullptr) {
                ledger->end_paste(*key, counted);
            }
        }
    };
    PasteLedger* ledger = into ? desktop.auto_learn.pastes.get() : nullptr;
    if (ledger != nullptr) {
        ledger->begin_paste(into->key);
    }
    // Declared after `begin_paste`, so its destructor ends just a paste that was begun. It keeps a
    // pointer to the key inside `into`, which outlives it.
    LedgerEntry entry{ledger, into ? &into->key : nullptr};
    bool keystroke_tried = false;
    auto pasted = desktop.text_transfer->paste_text(text, &keystroke_tried);
    // An error with `keystroke_tried` still false is the one outcome that does not count. A paste
    // held up by a key returns a value, so it counts through `ok()`.
    entry.counted = pasted.ok() || keystroke_tried;
    if (!pasted) {
        return pasted.error();
    }
    if (pasted->typed) {
        return true;
    }
    log_line(stderr, "[quorvel] Paste not typed: a key was still held down; the text stays on the clipboard");
    toast_once_keys_up(app, desktop.keys, left_on_clipboard_toast(pasted->keys));
    return false;
}

void log_and_learn(const AppHandlePtr& app, const std::shared_ptr<Db>& db, const Preparation& prep,
                   const Settings& settings, std::string_view raw, std::string_view final_text,
                   bool clipboard_instead, std::chrono::steady_clock::time_point started,
                   const DictationDesktop& desktop) {
    // Measured before the row is written, so the stored latency leaves out the time of the
    // database insert.
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // When one of these conditions fails, control falls through to the removal of the clip at the
    // end, even if the user keeps audio clips: without a history row nothing here would refer to
    // the file.
    if (settings.save_transcriptions && !final_text.empty() && !prep.not_logged) {
        NewTranscription row;
        row.created_at = now();
        row.audio_path = prep.clip;
        row.raw_text = std::string(raw);
        row.cleaned_text = std::string(final_text);
        if (prep.context) {
            row.app_bundle_id = prep.context->key;
            row.app_title = prep.context->title;
        }
        row.model = prep.model;
        row.duration_ms = prep.duration_ms;
        row.latency_ms = static_cast<std::int64_t>(latency);
        row.source = "local";
        auto id = db->insert_transcription(row);
        if (!id) {
            log_line(stderr, "[quorvel] Failed to log transcription: " + id.message());
            return;
        }
        (void)app->emit(kLearningChangedEvent, nlohmann::ordered_json(1));
        // The watcher needs the id of the new row, so it starts after the insert. A text left on
        // the clipboard was not put into a field by this dictation, so there is nothing to watch
        // for edits.
        if (!clipboard_instead) {
            schedule_auto_correction_check(app, db, id.value(), std::string(final_text), prep.context,
                                           desktop.auto_learn);
        }
        return;
    }
    if (prep.clip) {
        std::error_code ignored;
        // The overload with an error code does not throw for file system errors, so a clip that is
        // already gone or locked does not disturb a finished dictation.
        std::filesystem::remove(*prep.clip, ignored);
    }
}

}  // namespace pipeline
}  // namespace quorvel
