// The dictation handle: the recording state machine (Ready -> Recording ->
// Transcribing -> Ready), the audio sessions, the live-caption task, and one
// dictation from the stop of its recording to the pasted text.
//
// Every change of state is announced with "recording-state" and shown on the
// overlay buttons by script. Locks, in the order they may be held together:
// recording state -> audio recorder (start), recording state -> live-caption
// slot (the auto-stop check only). Nothing else is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "audio/capture.hpp"
#include "db/db.hpp"
#include "recorder/pipeline.hpp"
#include "settings.hpp"
#include "streaming.hpp"
#include "transcribe/mod.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace quorvel {

struct AppState;

inline constexpr std::string_view kRecordingStateEvent = "recording-state";
inline constexpr std::string_view kOverlayLabelPrefix = "overlay";
// The live-caption task looks at the audio this often.
inline constexpr std::uint64_t kCaptionIntervalMs = 700;
// Frame loudness that counts as speech for the auto-stop.
inline constexpr float kVadThreshold = 0.005f;

enum class RecordingState : std::uint8_t {
    Ready = 0,         // idle; a recording may start
    Recording = 1,     // an audio session is capturing
    Transcribing = 2,  // the recording stopped and its dictation is under way
};

// "Ready", "Recording" or "Transcribing".
std::string_view recording_state_name(RecordingState state);
std::ostream& operator<<(std::ostream& out, RecordingState state);
// The name as a JSON string: the payload of "recording-state".
nlohmann::ordered_json to_json_value(RecordingState state);

// "document.getElementById('mic').className = '{class}';" with the class
// "mic", "mic recording" or "mic transcribing".
std::string overlay_script(RecordingState state);

// Runs the overlay script in every web view whose label starts with
// "overlay"; a view whose script fails does not stop the others.
void update_overlay(AppHandle& app, RecordingState state);

class Recorder {
public:
    // A recorder in Ready with a closed microphone and no live-caption task.
    // `transcriber` and `db` are shared with the rest of the application;
    // the desktop's required members must be set.
    Recorder(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Db> db, DictationDesktop desktop);
    // Stops the live-caption task of a recording still running; its task
    // holds the microphone and would otherwise keep looking for ever.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // A copy of the current state. Fails only on a lock a failed holder left.
    Result<RecordingState> get_state();

    // Opens (or keeps open) the named microphone; the recording state is not
    // touched. A close asked for by tear_down_audio_if_ready while a
    // dictation was under way no longer happens.
    Status prewarm_audio(const std::string& mic_name);
    // Closes the microphone.
    void tear_down_audio();
    // Closes the microphone in Ready and answers whether it did. A recording
    // keeps its stream and a stop under way keeps its samples: then the
    // microphone closes as soon as the dictation is back in Ready (unless
    // prewarm_audio comes first), and the answer is false. Fails only on a
    // lock a failed holder left.
    Result<bool> tear_down_audio_if_ready();

    // The shared transcriber.
    Result<std::shared_ptr<Transcriber>> local_transcriber();

    // Starts an audio session on settings.microphone and enters Recording;
    // starts the live-caption task when settings.vad_silence_ms is not 0 or
    // captions are on and the transcriber can stream. Errors: "Already
    // recording or transcribing", or the capture's own text (state stays
    // Ready, nothing emitted).
    Status start_recording(const AppHandlePtr& app, const Settings& settings,
                           const std::filesystem::path& model_dir);

    // Stops the recording and runs its dictation: convert, transcribe, clean
    // up, paste (or copy), log and learn; answers the final text. Blocks for
    // the whole dictation: run it on a task thread. "Not currently recording"
    // unless Recording; any later failure returns the recorder to Ready
    // (a transcription failure also shows a "toast") and answers its text.
    Result<std::string> stop_and_transcribe(const AppHandlePtr& app, const Settings& settings,
                                            const std::filesystem::path& data_dir,
                                            const std::filesystem::path& model_dir);

    // For the auto-stop listener: stop_and_transcribe, but only when the
    // live-caption task of the recording running now is the one that asked
    // for the stop. An auto-stop of an earlier recording answers
    // "Auto-stop came from an earlier recording" and changes nothing.
    Result<std::string> stop_after_auto_stop(const AppHandlePtr& app, const Settings& settings,
                                             const std::filesystem::path& data_dir,
                                             const std::filesystem::path& model_dir);

    // The live-caption task of the current recording (a handle to the same
    // task); nothing when none runs.
    std::optional<StreamingHandle> caption_task();

    // For the program's orderly end, before the store closes: the key
    // sender stops waiting (a paste that waits for a busy application to
    // read its keystroke returns at once), and the dictations between their
    // paste (or copy) and their history row are given at most `limit` to
    // write it. Answers whether none is left.
    bool finish_pastes_for_end(std::chrono::milliseconds limit);
    // For an end found on this thread, before it does anything else: a
    // dictation under way here (its X connection lost in the middle of its
    // paste) is not waited for, as it waits for the end itself.
    void step_aside_for_end();
    // The shared parts, for work that outlives a call.
    const std::shared_ptr<Guarded<AudioRecorder>>& audio() const { return audio_; }
    const std::shared_ptr<Db>& db() const { return db_; }
    const DictationDesktop& desktop() const { return desktop_; }

private:
    // The live-caption task of the current recording, and which recordings
    // have been stopped (so that a start finishing after its own stop never
    // leaves a task behind).
    struct CaptionSlot {
        std::optional<StreamingHandle> handle;
        std::uint64_t recording = 0;
        std::uint64_t stopped_through = 0;
    };

    enum class StopKind { Any, AutoStop };

    Result<std::string> stop(const AppHandlePtr& app, const Settings& settings,
                             const std::filesystem::path& data_dir, const std::filesystem::path& model_dir,
                             StopKind kind);
    Result<std::string> run_dictation(const AppHandlePtr& app, const Settings& settings,
                                      const std::filesystem::path& data_dir,
                                      const std::filesystem::path& model_dir, std::uint64_t recording,
                                      std::chrono::steady_clock::time_point started);
    // Back to Ready with the event and the overlay; the toast too when given.
    void finish_in_ready(AppHandle& app, const std::string* toast);

    std::shared_ptr<Guarded<RecordingState>> state_;
    std::shared_ptr<Guarded<AudioRecorder>> audio_;
    Guarded<std::shared_ptr<Transcriber>> transcriber_;
    std::shared_ptr<Db> db_;
    Guarded<CaptionSlot> streaming_;
    DictationDesktop desktop_;
    // The dictations between their paste (or copy) and their history row,
    // by the thread each runs on (enter and leave on that thread).
    class PastesUnderWay {
    public:
        void enter();
        // Also for a thread that steps aside before its dictation is done;
        // nothing when none runs on this thread.
        void leave();
        // At most `limit`, until none is under way.
        bool wait_until_none_for(std::chrono::milliseconds limit);

    private:
        std::mutex mutex_;
        std::condition_variable none_;
        std::vector<std::thread::id> threads_;
    };
    PastesUnderWay pastes_;
    // Counts started recordings; written under the recording-state lock.
    std::atomic<std::uint64_t> recordings_{0};
    // The microphone is to close once the dictation under way is back in
    // Ready; read and written under the recording-state lock only.
    bool close_audio_when_ready_ = false;
};

// The toggle of the toggle hotkey and the overlay button: starts a recording
// from Ready ("recording"), stops it from Recording (the final text), and
// answers "Currently transcribing, please wait" while Transcribing. Uses a
// copy of the current settings as they are. Blocks like stop_and_transcribe.
Result<std::string> do_toggle_recording(const AppHandlePtr& app, AppState& state);

// What the listener of "recording://auto-stop" runs: the stop of the toggle,
// for the recording whose live-caption task asked for it only.
Result<std::string> do_auto_stop_recording(const AppHandlePtr& app, AppState& state);

}  // namespace quorvel
