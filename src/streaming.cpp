/*
 * Watches one recording from a background task that repeats the same round until it is stopped,
 * detects the closing silence or loses access to the recorder. spawn builds the task and a small
 * block of shared flags, starts run on a runtime thread and returns a handle to that block. Each
 * round sleeps, copies the audio so far, converts it, checks for silence and then, if captions are
 * on, transcribes it and emits the text. Handle and task talk only through the shared atomics: the
 * handle sets stop, while the task reports the auto-stop request and its end.
 */
#include "streaming.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "audio/convert.hpp"
#include "audio/vad.hpp"
#include "runtime.hpp"
#include "util/text.hpp"

namespace quorvel {

nlohmann::ordered_json PartialPayload::serialize() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["text"] = text;
    out["elapsed_ms"] = elapsed_ms;
    return out;
}

StreamingHandle::StreamingHandle(std::shared_ptr<streaming_detail::TaskShared> shared) : shared_(std::move(shared)) {}

void StreamingHandle::stop() { shared_->stop.store(true); }

bool StreamingHandle::stop_requested() const { return shared_->stop.load(); }

// The returned pointer shares ownership of the whole TaskShared, so the flag stays valid after the
// task and all handles are gone.
std::shared_ptr<std::atomic<bool>> StreamingHandle::stop_flag() const {
    return std::shared_ptr<std::atomic<bool>>(shared_, &shared_->stop);
}

std::uint64_t StreamingHandle::session() const { return shared_->session; }

bool StreamingHandle::auto_stop_requested() const { return shared_->auto_stop_requested.load(); }

bool StreamingHandle::finished() const { return shared_->finished.load(); }

namespace streaming {
namespace {

// fetch_add hands out the old value, so the first task gets 1 and tasks spawned at the same time
// still get different numbers.
std::atomic<std::uint64_t> g_next_session{1};

struct Task {
    AppHandlePtr app;
    std::shared_ptr<Guarded<AudioRecorder>> audio;
    std::shared_ptr<Transcriber> transcriber;
    StreamingConfig config;
    Timing timing;
    std::shared_ptr<streaming_detail::TaskShared> shared;
};

void log_error(const char* what, const std::string& description) {
    std::fprintf(stderr, "[quorvel] streaming %s error: %s\n", what, description.c_str());
    std::fflush(stderr);
}

// Milliseconds of audio in the capture; a format of no samples per second
// counts as one.
std::uint64_t duration_ms(const CapturedAudio& audio) {
    // Widened to 64 bits before multiplying. Samples count across channels: 96000 samples at 48000
    // Hz in stereo give 96000 * 1000 / 96000 = 1000 ms.
    std::uint64_t divisor = std::uint64_t{audio.sample_rate} * audio.channels;
    if (divisor == 0) {
        divisor = 1;
    }
    return static_cast<std::uint64_t>(audio.samples.size()) * 1000 / divisor;
}

// What a look found: a copy of the samples, no samples for now (try again next round), or a
// recorder lock that failed, which ends the task.
enum class Peek { audio, nothing, end };

// Copies the running session's samples under the audio-recorder lock.
Peek peek(Task& task, std::optional<CapturedAudio>& out) {
    std::exception_ptr failure;
    {
        auto held = task.audio->lock();
        if (!held.ok()) {
            return Peek::end;
        }
        // A failed copy (out of memory) must not leave the recorder's lock
        // unusable: it is only reported once the lock is released.
        try {
            out = held.value()->peek_samples();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return out ? Peek::audio : Peek::nothing;
}

void run(Task& task) {
    const StreamingConfig& config = task.config;
    const auto started = task.timing.now();
    std::string last_caption;
    std::uint64_t last_duration = 0;

    for (;;) {
        // Sleeping comes first, so every `continue` below also waits an interval and a round that
        // keeps failing cannot spin.
        task.timing.sleep(std::chrono::milliseconds(config.interval_ms));
        // A stop is noticed here only after the sleep, by default up to 700 ms later, and a
        // transcription under way is not cut short.
        if (task.shared->stop.load()) {
            return;
        }

        std::optional<CapturedAudio> captured;
        switch (peek(task, captured)) {
            case Peek::end:
                return;
            case Peek::nothing:
                continue;
            case Peek::audio:
                break;
        }
        const std::uint64_t duration = duration_ms(*captured);
        // last_duration starts at 0, so a capture shorter than one millisecond is skipped as well.
        if (duration == last_duration) {
            continue;  // no new audio since the last look
        }
        // Stored before converting: a failed conversion is not retried on
        // the same audio.
        last_duration = duration;

        auto converted = runtime::run_blocking([audio = std::move(*captured)]() mutable {
            return to_whisper_format(std::move(audio));
        });
        // The optional still holds a moved-from capture; this drops it before the slow steps.
        captured.reset();
        // Two layers can fail: the blocking job itself, then the conversion inside it. Either
        // costs only this round.
        if (!converted) {
            log_error("join", converted.message());
            continue;
        }
        if (!converted->ok()) {
            log_error("resample", converted->message());
            continue;
        }
        std::vector<float> samples = std::move(converted->value());

        // Silence counts only after some speech, so a recording that starts quiet is not stopped
        // before the speaker begins. With vad_silence_ms at 1500, 1400 ms of trailing silence goes
        // on and 1500 stops.
        if (config.vad_silence_ms != 0 && vad::speech_seen(samples, config.vad_threshold)) {
            const std::uint64_t silence = vad::trailing_silence_ms(samples, config.vad_threshold);
            if (silence >= config.vad_silence_ms) {
                // A task that was told to stop no longer asks: its recording
                // has ended, and the next one is not its to stop.
                if (!task.shared->stop.load()) {
                    // Set before the event, so a listener that asks the handle on receiving it
                    // already finds true.
                    task.shared->auto_stop_requested.store(true);
                    (void)task.app->emit(kAutoStopEvent, nlohmann::ordered_json(silence));
                }
                return;
            }
        }

        if (config.live_captions) {
            TranscribeOptions options;
            options.language = config.language;
            options.prompt = config.initial_prompt;
            options.temperature.reset();
            // One beam is the cheapest search, which matters because each round transcribes the
            // whole recording again.
            options.beam_size = 1;
            // Waits for the answer, so transcriptions of one task never overlap. The samples are
            // moved away here, which is why the silence check comes first.
            auto answer = transcribe(task.transcriber, std::move(samples), std::move(options), config.model_path).get();
            if (!answer.ok()) {
                log_error("inference", answer.message());
                continue;
            }
            std::string caption(text::trim(answer->text));
            // last_caption keeps the last emitted text, so "hello", then an empty answer, then
            // "hello" again emits once.
            if (caption.empty() || caption == last_caption) {
                continue;
            }
            last_caption = caption;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(task.timing.now() - started);
            // A negative difference from a substituted clock becomes 0 instead of wrapping to a
            // huge unsigned number.
            PartialPayload payload{std::move(caption),
                                   elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0};
            (void)task.app->emit(kPartialEvent, payload.serialize());
        }
    }
}

// Marks the task ended once it has dropped its references, also when it
// stops with an exception (which the runtime then logs).
class EndOfTask {
public:
    EndOfTask(std::shared_ptr<Task>& task, std::shared_ptr<streaming_detail::TaskShared> shared)
        : task_(task), shared_(std::move(shared)) {}
    EndOfTask(const EndOfTask&) = delete;
    EndOfTask& operator=(const EndOfTask&) = delete;
    // The order matters: whoever sees finished as true may rely on the references being released.
    // The guard's own shared_ keeps the flag alive after the task is gone.
    ~EndOfTask() {
        task_.reset();
        shared_->finished.store(true);
    }

private:
    std::shared_ptr<Task>& task_;
    std::shared_ptr<streaming_detail::TaskShared> shared_;
};

}  // namespace

StreamingHandle spawn(AppHandlePtr app, std::shared_ptr<Guarded<AudioRecorder>> audio,
                      std::shared_ptr<Transcriber> transcriber, StreamingConfig config, Timing timing) {
    auto shared = std::make_shared<streaming_detail::TaskShared>();
    shared->session = g_next_session.fetch_add(1);
    // Calling an empty std::function throws, so the gaps are filled before the task starts.
    if (!timing.sleep) {
        timing.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    }
    if (!timing.now) {
        timing.now = [] { return std::chrono::steady_clock::now(); };
    }
    auto task = std::make_shared<Task>(Task{std::move(app), std::move(audio), std::move(transcriber),
                                            std::move(config), std::move(timing), shared});
    // The task holds the only reference, so ending it releases everything.
    Status started = runtime::spawn("streaming", [task = std::move(task)]() mutable {
        EndOfTask end(task, task->shared);
        run(*task);
    });
    // Without a thread no EndOfTask runs, so finished is set here; otherwise a caller waiting for
    // it would wait forever.
    if (!started.ok()) {
        std::fprintf(stderr, "[quorvel] streaming task not started: %s\n", started.message().c_str());
        std::fflush(stderr);
        shared->finished.store(true);
    }
    return StreamingHandle(std::move(shared));
}

}  // namespace streaming
}  // namespace quorvel
