// The live-caption task: while a recording runs it looks at the audio
// captured so far every interval, asks for the recording to stop once the
// speaker has gone quiet (voice-activity auto-stop, "recording://auto-stop")
// and, with captions on, emits the transcript of the whole recording so far
// ("transcription://partial").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "audio/capture.hpp"
#include "transcribe/mod.hpp"
#include "util/guarded.hpp"

namespace quorvel {

inline constexpr const char* kAutoStopEvent = "recording://auto-stop";
inline constexpr const char* kPartialEvent = "transcription://partial";

// What one recording's task does; built by the recorder for each recording.
struct StreamingConfig {
    std::filesystem::path model_path;  // handed through to transcribe()
    std::string initial_prompt;
    std::string language;
    std::uint64_t interval_ms = 700;     // time between two looks
    std::uint64_t vad_silence_ms = 0;    // 0: no auto-stop
    float vad_threshold = 0.005f;        // frame loudness (RMS) that counts as speech
    bool live_captions = false;
};

// Payload of "transcription://partial".
struct PartialPayload {
    std::string text;             // trimmed transcript of the whole recording so far
    std::uint64_t elapsed_ms = 0;  // since the task started
    // {"text": ..., "elapsed_ms": ...}, keys in that order.
    nlohmann::ordered_json serialize() const;
};

namespace streaming_detail {
// Shared by one task and the handles to it.
struct TaskShared {
    std::atomic<bool> stop{false};
    std::atomic<bool> auto_stop_requested{false};
    std::atomic<bool> finished{false};
    std::uint64_t session = 0;
};
}  // namespace streaming_detail

// The handle to one running task. Copies refer to the same task.
//
// Every task gets its own session number (counting up from 1 in the
// process). The "recording://auto-stop" event carries only the silence, so a
// listener that must not act on an auto-stop of an earlier recording asks the
// handle of the current recording whether it was its task that asked:
// auto_stop_requested() is set by the task right before it emits the event.
// A task whose stop flag is set never emits the event any more.
class StreamingHandle {
public:
    explicit StreamingHandle(std::shared_ptr<streaming_detail::TaskShared> shared);

    // Sets the stop flag; never waits. The task sees it after its current
    // sleep, or right before it would ask for an auto-stop.
    void stop();

    // Whether stop() was called on this task.
    bool stop_requested() const;
    // The task's stop flag itself (shared with the task).
    std::shared_ptr<std::atomic<bool>> stop_flag() const;
    // The task's session number, unique within the process.
    std::uint64_t session() const;
    // The task has emitted (or is about to emit) "recording://auto-stop".
    bool auto_stop_requested() const;
    // The task has ended and released its references to the application
    // handle, the audio recorder and the transcriber.
    bool finished() const;

private:
    std::shared_ptr<streaming_detail::TaskShared> shared_;
};

namespace streaming {

// Sleeps for the given time. Tests substitute one that runs in virtual time.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// A monotonic clock for the elapsed time of the captions.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How the task waits and tells the time. Left empty, a member means the real
// thing (std::this_thread::sleep_for, std::chrono::steady_clock::now).
struct Timing {
    Sleeper sleep;
    MonotonicClock now;
};

// Starts the task on a thread of its own without keeping a handle to it and
// returns at once. The task holds its own references to `app`, `audio` and
// `transcriber` until it ends.
StreamingHandle spawn(AppHandlePtr app, std::shared_ptr<Guarded<AudioRecorder>> audio,
                      std::shared_ptr<Transcriber> transcriber, StreamingConfig config, Timing timing = {});

}  // namespace streaming
}  // namespace quorvel
