/*
 * Takes a dictation from the microphone to the pasted text behind a three-state machine, and turns
 * toggles and auto-stops into its transitions. A start opens an audio session, enters Recording
 * and may spawn a caption task. A stop enters Transcribing; run_dictation then takes the samples
 * through conversion, transcription, clean-up and paste, and finish_in_ready goes back to Ready.
 * The state lock decides which of two callers wins, and is taken before the audio lock or the
 * caption slot where they nest. Starts are numbered, so that a late task or auto-stop can be
 * matched to its recording.
 */
#include "recorder/recorder.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "audio/convert.hpp"
#include "recorder/start_report.hpp"
#include "runtime.hpp"

namespace quorvel {
namespace {

constexpr const char* kAlreadyRecording = "Already recording or transcribing";
constexpr const char* kNotRecording = "Not currently recording";
constexpr const char* kBusyTranscribing = "Currently transcribing, please wait";
constexpr const char* kEarlierAutoStop = "Auto-stop came from an earlier recording";

// The emit's result is dropped: a failed event neither holds back the overlay update nor reaches
// the caller.
void announce(AppHandle& app, RecordingState state) {
    (void)app.emit(kRecordingStateEvent, to_json_value(state));
    update_overlay(app, state);
}

// The model path handed to the engine: the directory with a trailing separator.
std::filesystem::path model_path_of(const std::filesystem::path& model_dir) { return model_dir / ""; }

}  // namespace

std::string_view recording_state_name(RecordingState state) {
    switch (state) {
        case RecordingState::Ready: return "Ready";
        case RecordingState::Recording: return "Recording";
        case RecordingState::Transcribing: return "Transcribing";
    }
    // Reached only by a value outside the three enumerators, such as a cast number.
    return "Ready";
}

std::ostream& operator<<(std::ostream& out, RecordingState state) { return out << recording_state_name(state); }

nlohmann::ordered_json to_json_value(RecordingState state) {
    return nlohmann::ordered_json(std::string(recording_state_name(state)));
}

std::string overlay_script(RecordingState state) {
    // Assigning className replaces the whole class list, so each value repeats "mic"; going back
    // to Ready drops "recording" or "transcribing" by the same assignment.
    std::string_view cls = "mic";
    if (state == RecordingState::Recording) {
        cls = "mic recording";
    } else if (state == RecordingState::Transcribing) {
        cls = "mic transcribing";
    }
    return "document.getElementById('mic').className = '" + std::string(cls) + "';";
}

void update_overlay(AppHandle& app, RecordingState state) {
    const std::string script = overlay_script(state);
    for (const std::string& label : app.webview_labels()) {
        if (label.starts_with(kOverlayLabelPrefix)) {
            (void)app.eval_script(label, script);
        }
    }
}

Recorder::Recorder(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Db> db, DictationDesktop desktop)
    : state_(std::make_shared<Guarded<RecordingState>>(RecordingState::Ready)),
      audio_(std::make_shared<Guarded<AudioRecorder>>(AudioRecorder(desktop.audio_input))),
      transcriber_(std::move(transcriber)),
      db_(std::move(db)),
      streaming_(),
      desktop_(std::move(desktop)) {
    // A hook the caller has set stays; only an empty one is filled in. The lambda captures the
    // windows handle and not this, as a watcher may still call it after the recorder is gone.
    if (!desktop_.auto_learn.current_context && desktop_.windows) {
        desktop_.auto_learn.current_context = [windows = desktop_.windows] { return context::current(*windows); };
    }
    if (!desktop_.auto_learn.dictation_under_way) {
        // A weak pointer, so that hooks copied into a watcher do not keep the state alive. Once
        // the recorder is destroyed the lock gives null and the answer is false; a state lock that
        // fails also counts as no dictation.
        desktop_.auto_learn.dictation_under_way = [state = std::weak_ptr<Guarded<RecordingState>>(state_)] {
            const auto held_state = state.lock();
            if (!held_state) {
                return false;
            }
            auto held = held_state->lock();
            return held && **held != RecordingState::Ready;
        };
    }
}

Recorder::~Recorder() {
    if (auto slot = streaming_.lock(); slot && (*slot)->handle) {
        (*slot)->handle->stop();
    }
}

void Recorder::PastesUnderWay::enter() {
    std::lock_guard<std::mutex> held(mutex_);
    threads_.push_back(std::this_thread::get_id());
}

void Recorder::PastesUnderWay::leave() {
    std::lock_guard<std::mutex> held(mutex_);
    const auto mine = std::find(threads_.begin(), threads_.end(), std::this_thread::get_id());
    // Finding nothing is normal: after step_aside_for_end has removed this thread's entry, the
    // Leave guard in run_dictation calls here again and must not remove another thread's entry.
    if (mine != threads_.end()) {
        threads_.erase(mine);
    }
    // Notifies even while other threads remain; the waiter tests for an empty list again on each
    // wake-up.
    none_.notify_all();
}

bool Recorder::PastesUnderWay::wait_until_none_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(mutex_);
    // Returns at once when the list is already empty. After the limit it answers what the list
    // shows then, so false means a dictation is still between its paste and its row.
    return none_.wait_for(held, limit, [this] { return threads_.empty(); });
}

// Works only on the dictation's own thread, since leave looks up the calling thread's id.
void Recorder::step_aside_for_end() { pastes_.leave(); }

bool Recorder::finish_pastes_for_end(std::chrono::milliseconds limit) {
    // Comes before the wait: a paste held up by its keystroke could otherwise use up the whole
    // limit.
    if (desktop_.keys) {
        desktop_.keys->stop_waiting();
    }
    return pastes_.wait_until_none_for(limit);
}

Result<RecordingState> Recorder::get_state() {
    auto held = state_->lock();
    if (!held) {
        return held.error();
    }
    return **held;
}

Status Recorder::prewarm_audio(const std::string& mic_name) {
    // State, then audio, as a start takes them: a dictation that ends now
    // either closes the microphone before it opens here, or not at all.
    auto state = state_->lock();
    if (!state) {
        return state.error();
    }
    // Stays cleared even when the prewarm below fails: asking for the microphone is enough to
    // withdraw the pending close.
    close_audio_when_ready_ = false;
    auto held = audio_->lock();
    if (!held) {
        return held.error();
    }
    return (*held)->prewarm(mic_name);
}

// Takes no state lock and does not look at the state, so unlike tear_down_audio_if_ready it also
// closes the microphone in the middle of a recording.
void Recorder::tear_down_audio() {
    if (auto held = audio_->lock()) {
        (*held)->tear_down();
    }
}

Result<bool> Recorder::tear_down_audio_if_ready() {
    // The state lock is held across the tear-down (state, then audio, as
    // a start takes them), so that no recording starts in between.
    auto state = state_->lock();
    if (!state) {
        return state.error();
    }
    if (**state != RecordingState::Ready) {
        // Leaves the close to finish_in_ready, which reads the flag under this same lock. Asked
        // during Transcribing, this answers false now and the microphone closes at the end of that
        // dictation.
        close_audio_when_ready_ = true;
        return false;
    }
    auto audio = audio_->lock();
    if (!audio) {
        return audio.error();
    }
    (*audio)->tear_down();
    return true;
}

// Hands out a shared pointer, so a caller can use the engine through a long transcription without
// holding this lock. The pointer may be null, and callers here test it.
Result<std::shared_ptr<Transcriber>> Recorder::local_transcriber() {
    auto held = transcriber_.lock();
    if (!held) {
        return held.error();
    }
    return **held;
}

// A lock that fails reads the same as no task.
std::optional<StreamingHandle> Recorder::caption_task() {
    auto slot = streaming_.lock();
    if (!slot) {
        return std::nullopt;
    }
    return (*slot)->handle;
}

Status Recorder::start_recording(const AppHandlePtr& app, const Settings& settings,
                                 const std::filesystem::path& model_dir) {
    std::uint64_t recording = 0;
    {
        auto state = state_->lock();
        if (!state) {
            return state.error();
        }
        // Checked and changed under one lock, held while the microphone opens, so two starts at
        // once cannot both pass. The state changes only after the session has started, which
        // leaves it at Ready on failure.
        if (**state != RecordingState::Ready) {
            return make_error(kAlreadyRecording);
        }
        auto audio = audio_->lock();
        if (!audio) {
            return audio.error();
        }
        if (Status started = (*audio)->start_session(settings.microphone); !started) {
            return started;
        }
        **state = RecordingState::Recording;
        // fetch_add gives the old count: the first recording gets 0 + 1 = 1, so the 0 a fresh
        // CaptionSlot holds matches no recording.
        recording = recordings_.fetch_add(1) + 1;
    }
    announce(*app, RecordingState::Recording);

    auto transcriber = local_transcriber();
    if (!transcriber) {
        return transcriber.error();
    }
    // The null test must stand before supports_streaming, which is called through the pointer.
    const bool captions = settings.streaming_captions && transcriber.value() &&
                          transcriber.value()->supports_streaming();
    // The task serves captions and the auto-stop alike. With captions off and vad_silence_ms at
    // 800 it still starts, with live_captions false; with both off there is nothing for it to do.
    if (!captions && settings.vad_silence_ms == 0) {
        return ok_status();
    }

    StreamingConfig config;
    config.model_path = model_path_of(model_dir);
    config.initial_prompt = settings.initial_prompt;
    config.language = settings.language;
    config.interval_ms = kCaptionIntervalMs;
    config.vad_silence_ms = settings.vad_silence_ms;
    config.vad_threshold = kVadThreshold;
    config.live_captions = captions;
    StreamingHandle handle = streaming::spawn(app, audio_, transcriber.value(), std::move(config));

    auto slot = streaming_.lock();
    if (!slot) {
        // The handle is not stored anywhere yet, so this is the last chance to stop the task.
        handle.stop();
        return slot.error();
    }
    // Example: recording 3 is stopped while its task is being spawned, so the stop finds no handle
    // and sets stopped_through to 3. Here 3 >= 3 stops the late task and leaves the slot alone,
    // which may already hold the task of recording 4. Recording 4 itself passes, as 3 < 4.
    if ((*slot)->stopped_through >= recording) {
        // This recording was stopped before its task got here.
        handle.stop();
        return ok_status();
    }
    if ((*slot)->handle) {
        // Left by a recording whose stop never took it out: it must not
        // look at this recording's audio.
        (*slot)->handle->stop();
    }
    (*slot)->handle = std::move(handle);
    (*slot)->recording = recording;
    return ok_status();
}

Result<std::string> Recorder::stop_and_transcribe(const AppHandlePtr& app, const Settings& settings,
                                                  const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& model_dir) {
    return stop(app, settings, data_dir, model_dir, StopKind::Any);
}

Result<std::string> Recorder::stop_after_auto_stop(const AppHandlePtr& app, const Settings& settings,
                                                   const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& model_dir) {
    return stop(app, settings, data_dir, model_dir, StopKind::AutoStop);
}

Result<std::string> Recorder::stop(const AppHandlePtr& app, const Settings& settings,
                                   const std::filesystem::path& data_dir, const std::filesystem::path& model_dir,
                                   StopKind kind) {
    // Taken before any lock or work, so the time counted from it in log_and_learn covers the whole
    // stop. A steady clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t recording = 0;
    {
        auto state = state_->lock();
        if (!state) {
            return state.error();
        }
        if (**state != RecordingState::Recording) {
            return make_error(kNotRecording);
        }
        // Starts count up under this same lock, so in Recording this is the number of the
        // recording being stopped.
        recording = recordings_.load();
        if (kind == StopKind::AutoStop) {
            auto slot = streaming_.lock();
            if (!slot) {
                return slot.error();
            }
            const CaptionSlot& s = **slot;
            // Example: an auto-stop of recording 4 arrives while 5 runs. The slot is empty, or
            // holds a task of another number, or holds the task of 5, which has not asked to stop;
            // each case is refused before the state changes.
            if (!s.handle || s.recording != recording || !s.handle->auto_stop_requested()) {
                return make_error(kEarlierAutoStop);
            }
        }
        **state = RecordingState::Transcribing;
        announce(*app, RecordingState::Transcribing);
    }
    try {
        // From here only finish_in_ready leaves Transcribing. The handlers below call it for
        // exceptions too; without them each later start would be refused as already recording.
        return run_dictation(app, settings, data_dir, model_dir, recording, started);
    } catch (const std::exception& e) {
        finish_in_ready(*app, nullptr);
        return make_error(std::string("internal error: ") + e.what());
    } catch (...) {
        finish_in_ready(*app, nullptr);
        return make_error("internal error: the dictation stopped with an unknown failure");
    }
}

// Sets Ready, carries out a pending close and announces under one state lock, so a new start
// cannot open a session that the close would then cut off. Callers must hold neither the state
// lock nor the audio lock.
void Recorder::finish_in_ready(AppHandle& app, const std::string* toast) {
    auto state = state_->lock();
    if (!state) {
        return;
    }
    **state = RecordingState::Ready;
    if (close_audio_when_ready_) {
        close_audio_when_ready_ = false;
        // The microphone may be closed already, as run_dictation tears it down itself when
        // prewarm_microphone is off.
        if (auto audio = audio_->lock(); audio && (*audio)->is_open()) {
            (*audio)->tear_down();
        }
    }
    announce(app, RecordingState::Ready);
    if (toast != nullptr) {
        (void)app.emit(kToastEvent, nlohmann::ordered_json(*toast));
    }
}

Result<std::string> Recorder::run_dictation(const AppHandlePtr& app, const Settings& settings,
                                            const std::filesystem::path& data_dir,
                                            const std::filesystem::path& model_dir, std::uint64_t recording,
                                            std::chrono::steady_clock::time_point started) {
    // Error exits below go through this, or through finish_in_ready directly; a bare return would
    // leave the recorder in Transcribing.
    auto fail = [&](const std::string& message) -> Result<std::string> {
        finish_in_ready(*app, nullptr);
        return make_error(message);
    };

    // The live-caption task stops at its next look; it is not waited for.
    {
        auto slot = streaming_.lock();
        if (!slot) {
            return fail(slot.message());
        }
        // An empty slot is normal: no task was needed, or the start has not stored its handle yet.
        // stopped_through is set in both cases, which is how a late start learns of this stop.
        if ((*slot)->handle) {
            (*slot)->handle->stop();
            (*slot)->handle.reset();
        }
        (*slot)->stopped_through = recording;
    }

    // End the session; without pre-warming the microphone closes after
    // every stop, also one that captured nothing.
    Result<CapturedAudio> captured = make_error(kNotRecording);
    {
        auto audio = audio_->lock();
        if (!audio) {
            return fail(audio.message());
        }
        // The result is looked at only after the block. By then the microphone has been dealt with
        // and the audio lock released, which finish_in_ready needs, as it takes state before
        // audio.
        captured = (*audio)->stop_session();
        if (!settings.prewarm_microphone) {
            (*audio)->tear_down();
        }
    }
    if (!captured) {
        return fail(captured.message());
    }

    auto converted = runtime::run_blocking([audio = std::move(captured.value())]() mutable {
        return to_whisper_format(std::move(audio));
    });
    // Two layers can fail: the outer result tells whether the blocking job ran, the inner one
    // whether the conversion worked.
    if (!converted) {
        return fail("Audio processing join error: " + converted.message());
    }
    if (!converted->ok()) {
        return fail(converted->message());
    }
    std::vector<float> samples = std::move(converted->value());

    // Has to run before transcribe, which takes the samples by move. Its options, context and
    // other findings are used down to the history row.
    const pipeline::Preparation prep = pipeline::prepare(samples, settings, data_dir, *db_, desktop_);

    auto engine = local_transcriber();
    if (!engine) {
        return fail(engine.message());
    }
    if (engine.value()) {
        if (Status handed = pipeline::hand_call_settings(*engine.value(), settings); !handed) {
            return fail(handed.message());
        }
    }

    Result<TranscribeResult> transcript =
        transcribe(engine.value(), std::move(samples), prep.options, model_path_of(model_dir)).get();
    // The one failure here that passes its text on as a toast, so it calls finish_in_ready itself
    // instead of fail.
    if (!transcript) {
        finish_in_ready(*app, &transcript.message());
        return transcript.error();
    }
    const std::string& raw = transcript->text;

    pipeline::Cleaned cleaned = pipeline::clean_up(raw, prep, *db_, desktop_);
    // The usage event and the final text go out before the paste, so they are sent even when the
    // paste then fails.
    pipeline::send_usage_event(cleaned.text, prep, settings);
    (void)app->emit(kFinalEvent, nlohmann::ordered_json(cleaned.text));

    // From the paste to the history row, an orderly end waits for this
    // dictation before it closes the store (finish_pastes_for_end).
    pastes_.enter();
    // Its destructor takes the entry back on each way out, errors and exceptions included; an
    // entry left behind would make finish_pastes_for_end wait out its full limit.
    struct Leave {
        PastesUnderWay& pastes;
        ~Leave() { pastes.leave(); }
    } leave{pastes_};

    // Left on the clipboard: said by the user, or a paste that a key held
    // down kept from being typed. No watcher then.
    bool on_clipboard = cleaned.clipboard_instead;
    // Empty text is neither copied nor pasted, but still goes on to log_and_learn.
    if (!cleaned.text.empty()) {
        if (cleaned.clipboard_instead) {
            if (Status copied = pipeline::copy_instead(*app, desktop_, cleaned.text); !copied) {
                return fail(copied.message());
            }
        } else {
            Result<bool> pasted = pipeline::paste(app, desktop_, cleaned.text, prep.context);
            if (!pasted) {
                return fail(pasted.message());
            }
            // paste answers false when the text stayed on the clipboard, hence the negation.
            on_clipboard = !pasted.value();
        }
    }

    // Runs while the state is still Transcribing and before the Leave guard lets go, so an orderly
    // end can wait for the row. A copy or paste that failed has returned above and does not get
    // here.
    pipeline::log_and_learn(app, db_, prep, settings, raw, cleaned.text, on_clipboard, started, desktop_);

    finish_in_ready(*app, nullptr);
    // The move is needed: a member of a local is not moved from by itself on return, so the text
    // would be copied.
    return std::move(cleaned.text);
}

namespace {

struct SettingsCopy {
    Settings settings;
    std::filesystem::path model_dir;
};

// Copies under the settings lock and lets go of it, so a dictation of any length does not block
// changes to the settings and keeps the values it began with.
Result<SettingsCopy> copy_settings(AppState& state) {
    Settings copy;
    {
        auto held = state.settings.lock();
        if (!held) {
            return held.error();
        }
        copy = **held;
    }
    // Worked out from the copy, in a statement of its own, before the next line moves that copy
    // away.
    std::filesystem::path model_dir = model_storage_dir(copy, state);
    return SettingsCopy{std::move(copy), std::move(model_dir)};
}

}  // namespace

Result<std::string> do_toggle_recording(const AppHandlePtr& app, AppState& state) {
    // Only a snapshot, as the lock is released on return. start_recording and stop check the state
    // again: of two toggles that both read Ready, the second gets the already-recording error.
    auto current = state.recorder.get_state();
    if (!current) {
        return current.error();
    }
    if (current.value() == RecordingState::Transcribing) {
        report_start_failure(app.get(), kBusyTranscribing);
        return make_error(kBusyTranscribing);
    }
    auto copy = copy_settings(state);
    if (!copy) {
        return copy.error();
    }
    if (current.value() == RecordingState::Ready) {
        if (Status started = state.recorder.start_recording(app, copy->settings, copy->model_dir); !started) {
            report_start_failure(app.get(), started.message());
            return started.error();
        }
        return std::string("recording");
    }
    // Only Recording is left here, as the other two states returned above.
    return state.recorder.stop_and_transcribe(app, copy->settings, state.data_dir, copy->model_dir);
}

Result<std::string> do_auto_stop_recording(const AppHandlePtr& app, AppState& state) {
    auto copy = copy_settings(state);
    if (!copy) {
        return copy.error();
    }
    // Needs no look at the state first: stop checks the state and the asking task together, under
    // the state lock.
    return state.recorder.stop_after_auto_stop(app, copy->settings, state.data_dir, copy->model_dir);
}

}  // namespace quorvel
