/*
 * Drives the live transcription task one look at a time, with a fake microphone, a fake engine and
 * a clock that the test controls. The task runs on its own and blocks in each sleep until the test
 * releases it; it then looks at the recorded audio and either sleeps again or ends. Tests
 * therefore push audio while the task sleeps, release one look, and read the events, engine calls
 * and log output it left behind. The order matters: a task must have reached its first sleep
 * before audio is pushed for a counted look. Most of the shared setup and the final stop live in
 * the fixture.
 */
#include "streaming.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio_input.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_transcriber.hpp"

namespace quorvel {
namespace {

using platform::FakeAudioInput;
using test::FakeAppHandle;
using test::FakeTranscriber;
using namespace std::chrono_literals;

constexpr std::size_t kRate = 16000;  // the fake microphone already gives 16 kHz mono
// 16 samples per millisecond, so 700 ms of audio is 11200 samples.
constexpr std::size_t kPerMs = kRate / 1000;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Plays the task's clock: every sleep waits until the test lets it end, and
// the time the task reads is the sum of the sleeps that ended.
class StepTimer : public std::enable_shared_from_this<StepTimer> {
public:
    // Both callbacks hold a shared pointer to the timer, so it outlives a task that is still
    // running. This requires the timer itself to be owned by a shared_ptr.
    streaming::Timing timing() {
        auto self = shared_from_this();
        return {[self](std::chrono::milliseconds pause) { self->sleep(pause); }, [self] { return self->now(); }};
    }

    // Waits until the task has begun its n-th sleep (counting from 1).
    bool wait_for_sleep(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
    }

    // Ends the current sleep and waits until the task either sleeps again
    // (its look is done) or has ended.
    bool step(const StreamingHandle& handle) {
        // Expects the task to be in its newest sleep. Releasing sleep 1 makes released_ 1, so the
        // look is done once entered_ reaches 2 or the handle reports the end. False means that
        // neither happened within ten seconds.
        std::unique_lock<std::mutex> lock(mutex_);
        ++released_;
        const std::size_t next = released_ + 1;
        cv_.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (entered_ < next && !handle.finished()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // The end of the task does not signal this condition variable, so the handle has to be
            // polled at short intervals.
            cv_.wait_for(lock, 2ms);
        }
        return true;
    }

    // Ends the current sleep without waiting for the look.
    void release_one() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        cv_.notify_all();
    }

    // From now on no sleep waits.
    void run_free() {
        std::lock_guard<std::mutex> lock(mutex_);
        free_ = true;
        cv_.notify_all();
    }

    std::size_t sleeps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }

private:
    void sleep(std::chrono::milliseconds pause) {
        std::unique_lock<std::mutex> lock(mutex_);
        pauses_.push_back(pause);
        // Sleeps are numbered across all users of the timer, and a sleep ends once the release
        // count reaches its number. Because the count is kept, a release given just before the
        // sleep begins is not lost.
        const std::size_t mine = ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return free_ || released_ >= mine; });
        // Time moves only when a sleep ends, so the first look happens at exactly 700 ms when the
        // pause is 700 ms, however slow the machine is.
        virtual_ += pause;
    }
    std::chrono::steady_clock::time_point now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return base_ + virtual_;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t entered_ = 0;
    std::size_t released_ = 0;
    bool free_ = false;
    std::vector<std::chrono::milliseconds> pauses_;
    const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds virtual_{0};
};

// Streams, and answers an empty transcript once its queued answers are
// used up.
std::shared_ptr<FakeTranscriber> streaming_engine() {
    auto engine = std::make_shared<FakeTranscriber>();
    engine->set_streaming(true);
    engine->answer("");
    return engine;
}

class StreamingTask : public testing::Test {
protected:
    void SetUp() override { open_microphone(16000); }

    void TearDown() override {
        // The stop must come before the timer runs free; otherwise a task without a stop would
        // loop without any pause. Tests that never set the handle skip this part.
        if (handle_) {
            handle_->stop();
            timer_->run_free();
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!handle_->finished() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(handle_->finished());
        }
    }

    // Replaces both the microphone and the recorder, so a test that wants another rate must call
    // it before starting the task. The recorder's lock is held until this returns, and whatever
    // starting the session prints is kept out of the test output.
    void open_microphone(std::uint32_t rate) {
        input_ = std::make_shared<FakeAudioInput>();
        FakeAudioInput::Device mic;
        mic.name = "Mic";
        mic.config = {rate, 1};
        mic.is_default = true;
        input_->set_devices({mic});
        audio_ = std::make_shared<Guarded<AudioRecorder>>(AudioRecorder(input_));
        auto held = audio_->lock();
        ASSERT_TRUE(held.ok());
        testing::internal::CaptureStdout();
        const Status started = held.value()->start_session("default");
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(started.ok()) << started.message();
    }

    StreamingConfig config(std::uint64_t vad_silence_ms, bool captions) {
        StreamingConfig c;
        c.model_path = std::filesystem::path("/models") / "";
        c.initial_prompt = "Quorvel, Kubernetes";
        c.language = "hi";
        c.vad_silence_ms = vad_silence_ms;
        c.live_captions = captions;
        return c;
    }

    // Starts the task and waits until it sleeps before its first look.
    void start(StreamingConfig c) {
        handle_ = streaming::spawn(app_, audio_, engine_, std::move(c), timer_->timing());
        // Once the first sleep has begun, audio pushed by the test is in place before the first
        // look, and there is a sleep for the next step to release. A failed assertion here leaves
        // only this helper, not the calling test.
        ASSERT_TRUE(timer_->wait_for_sleep(1));
    }

    void push_ms(std::size_t ms, float value) { ASSERT_EQ(input_->push_constant(ms * kPerMs, value), 1u); }
    void push_samples(std::size_t count, float value) { ASSERT_EQ(input_->push_constant(count, value), 1u); }

    // One look, with the task's standard output (the conversion's log line)
    // kept out of the test's output; answers that output.
    std::string look() {
        // GoogleTest allows one stdout capture at a time, so a test must not call this inside its
        // own. Stderr has a separate capture, which tests do wrap around it.
        testing::internal::CaptureStdout();
        const bool looked = timer_->step(*handle_);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(looked) << "the task neither slept again nor ended";
        return out;
    }

    std::vector<FakeAppHandle::Event> events_named(const std::string& name) {
        std::vector<FakeAppHandle::Event> out;
        for (auto& e : app_->events()) {
            if (e.name == name) {
                out.push_back(std::move(e));
            }
        }
        return out;
    }

    std::shared_ptr<FakeAudioInput> input_;
    std::shared_ptr<Guarded<AudioRecorder>> audio_;
    std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
    std::shared_ptr<FakeTranscriber> engine_ = streaming_engine();
    std::shared_ptr<StepTimer> timer_ = std::make_shared<StepTimer>();
    std::optional<StreamingHandle> handle_;
};

TEST(PartialPayload, SerializesTextThenElapsed) {
    PartialPayload p{"hello there", 1400};
    EXPECT_EQ(p.serialize().dump(), R"({"text":"hello there","elapsed_ms":1400})");
}

TEST_F(StreamingTask, LooksOnlyAtHalfASecondOrMoreAndOnlyAtNewAudio) {
    start(config(0, true));
    engine_->queue_answer("one");
    engine_->queue_answer("two");

    // 7999 samples at 16 kHz, one short of the half second.
    push_samples(kRate / 2 - 1, 0.1f);
    EXPECT_EQ(look(), "");  // not converted
    EXPECT_TRUE(engine_->calls().empty());

    push_samples(1, 0.1f);
    EXPECT_TRUE(contains(look(), "[quorvel] Resampled to 8000 samples"));
    ASSERT_EQ(engine_->calls().size(), 1u);

    // Nothing new: no conversion, no transcription.
    EXPECT_EQ(look(), "");
    EXPECT_EQ(look(), "");
    EXPECT_EQ(engine_->calls().size(), 1u);

    // Each look covers the whole recording from its first sample.
    push_ms(100, 0.1f);
    // 8000 samples from before plus 100 ms, which is 1600, make 9600; a look at the new part alone
    // would report 1600.
    EXPECT_TRUE(contains(look(), "[quorvel] Resampled to 9600 samples"));
    const auto calls = engine_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].samples, 8000u);
    EXPECT_EQ(calls[1].samples, 9600u);

    // The configuration leaves the interval alone, so this also pins its default. The list
    // includes the sleep that the task is in now.
    for (auto pause : timer_->pauses()) {
        EXPECT_EQ(pause, 700ms);
    }
    EXPECT_FALSE(handle_->finished());
}

TEST_F(StreamingTask, AutoStopEmitsTheSilenceAndEndsTheTask) {
    start(config(300, true));
    engine_->queue_answer("hello");

    // 700 ms of speech and 150 ms of silence: not enough yet, so a caption.
    push_ms(700, 0.1f);
    push_ms(150, 0.0f);
    // 850 ms of audio is enough for a look, and 150 ms of silence is below the limit of 300.
    look();
    EXPECT_TRUE(events_named(kAutoStopEvent).empty());
    EXPECT_EQ(events_named(kPartialEvent).size(), 1u);
    EXPECT_FALSE(handle_->auto_stop_requested());

    // 300 ms of silence in all: the stop is asked for, no caption this time.
    push_ms(150, 0.0f);
    // The silence is counted over both pushes, 150 + 150, and reaching the limit exactly is
    // enough.
    look();
    const auto stops = events_named(kAutoStopEvent);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_TRUE(stops[0].payload.is_number_unsigned());
    EXPECT_EQ(stops[0].payload.dump(), "300");
    EXPECT_EQ(engine_->calls().size(), 1u);
    EXPECT_EQ(events_named(kPartialEvent).size(), 1u);
    EXPECT_TRUE(handle_->auto_stop_requested());

    // Ended at once: no further sleep, and every reference let go.
    EXPECT_TRUE(handle_->finished());
    // The two sleeps are the one before each look; a third would mean that the task went on after
    // asking for the stop.
    EXPECT_EQ(timer_->sleeps(), 2u);
    // Only the fixture's own pointers remain. The task has to drop its references before it
    // reports that it has finished, or these counts would depend on thread timing.
    EXPECT_EQ(app_.use_count(), 1);
    EXPECT_EQ(engine_.use_count(), 1);
    EXPECT_EQ(audio_.use_count(), 1);
}

TEST_F(StreamingTask, SilenceWithoutSpeechNeverStops) {
    start(config(300, false));
    for (int i = 0; i < 3; ++i) {
        // The value is not zero but still counts as silence. Three seconds of it pass the 300 ms
        // limit many times over, so the missing speech is what prevents the stop.
        push_ms(1000, 0.001f);
        look();
    }
    EXPECT_TRUE(app_->events().empty());
    EXPECT_FALSE(handle_->finished());
    EXPECT_TRUE(engine_->calls().empty());  // captions off: never transcribed
}

TEST_F(StreamingTask, CaptionsAreTrimmedAndSentOnlyWhenTheyChange) {
    start(config(0, true));
    engine_->queue_answer("  hello \n");
    engine_->queue_answer("hello");
    engine_->queue_answer(" \t ");
    engine_->queue_answer("hello");
    engine_->queue_answer("hello world");
    // Look 1 sends the trimmed "hello" and look 2 repeats it. Look 3 is blank after trimming and
    // sends nothing, nor does it forget the last caption, since look 4 with "hello" stays silent
    // too. Look 5 differs and is sent.
    for (int i = 0; i < 5; ++i) {
        push_ms(600, 0.1f);
        look();
    }

    const auto partials = events_named(kPartialEvent);
    ASSERT_EQ(partials.size(), 2u);
    EXPECT_EQ(partials[0].payload.dump(), R"({"text":"hello","elapsed_ms":700})");
    // The elapsed time comes from the clock, five sleeps of 700 ms, and not from the 3000 ms of
    // audio pushed.
    EXPECT_EQ(partials[1].payload.dump(), R"({"text":"hello world","elapsed_ms":3500})");

    const auto calls = engine_->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].options.language, "hi");
    EXPECT_EQ(calls[0].options.prompt, "Quorvel, Kubernetes");
    EXPECT_FALSE(calls[0].options.temperature.has_value());
    EXPECT_EQ(calls[0].options.beam_size, 1);
    EXPECT_EQ(calls[0].model_path, std::filesystem::path("/models/"));
}

TEST_F(StreamingTask, TranscriptionErrorsAreLoggedAndTheTaskGoesOn) {
    start(config(0, true));
    engine_->queue_failure("model went away");
    engine_->queue_answer("back again");

    push_ms(600, 0.1f);
    testing::internal::CaptureStderr();
    look();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[quorvel] streaming inference error: model went away\n");
    EXPECT_TRUE(app_->events().empty());

    // New audio is needed here, because a look at an unchanged recording would not call the engine
    // again.
    push_ms(100, 0.1f);
    look();
    const auto partials = events_named(kPartialEvent);
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_EQ(partials[0].payload["text"], "back again");
}

TEST_F(StreamingTask, ConversionErrorIsLoggedOnceForTheSameAudio) {
    // 50 Hz is outside what the resampler converts to 16 kHz.
    open_microphone(50);
    start(config(300, true));

    // 30 samples at 50 Hz last 600 ms, so the half-second minimum is met in the microphone's own
    // rate and the conversion is attempted.
    push_samples(30, 0.1f);
    testing::internal::CaptureStderr();
    look();
    look();  // the same audio is not converted again
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("[quorvel] streaming resample error: Resampler setup failed", 0), 0u) << err;
    // The first newline is also the last character, so the two looks together logged one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(engine_->calls().empty());
    EXPECT_TRUE(app_->events().empty());
    EXPECT_FALSE(handle_->finished());
}

TEST_F(StreamingTask, StopDuringTheSleepEndsWithoutAnotherLook) {
    start(config(300, true));
    engine_->queue_answer("hello");
    // This audio would cause an automatic stop if it were looked at: speech, followed by exactly
    // the 300 ms of silence configured.
    push_ms(700, 0.1f);
    push_ms(300, 0.0f);

    handle_->stop();
    EXPECT_TRUE(handle_->stop_requested());
    EXPECT_TRUE(handle_->stop_flag()->load());
    // The step returns because the task has ended, not because it slept again.
    look();

    EXPECT_TRUE(handle_->finished());
    EXPECT_TRUE(app_->events().empty());
    EXPECT_TRUE(engine_->calls().empty());
    EXPECT_FALSE(handle_->auto_stop_requested());
}

TEST_F(StreamingTask, AStoppedTaskNeverAsksForAnAutoStop) {
    start(config(300, false));
    push_ms(700, 0.1f);
    push_ms(300, 0.0f);

    // Keep the task waiting for the audio recorder in the middle of its look,
    // stop it there, then let it go on.
    testing::internal::CaptureStdout();
    {
        auto held = audio_->lock();
        ASSERT_TRUE(held.ok());
        // Releases without waiting, since the look cannot finish while this thread holds the
        // recorder; a full step would wait until its deadline.
        timer_->release_one();
        // Gives the task time to reach the recorder's lock. If it is slower than that, it meets
        // the stop earlier and the expected results are the same.
        std::this_thread::sleep_for(20ms);
        handle_->stop();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!handle_->finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(handle_->finished());
    EXPECT_TRUE(app_->events().empty());
    EXPECT_FALSE(handle_->auto_stop_requested());
}

TEST_F(StreamingTask, ABrokenAudioRecorderLockEndsTheTaskSilently) {
    start(config(300, true));
    push_ms(700, 0.1f);
    try {
        auto held = audio_->lock();
        ASSERT_TRUE(held.ok());
        // Leaving the scope by an exception while the guard is held is what marks the lock as
        // poisoned.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(audio_->poisoned());

    testing::internal::CaptureStderr();
    // The task has to end on its own here, as no stop was requested, and it must leave nothing on
    // either output.
    EXPECT_EQ(look(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(handle_->finished());
    EXPECT_TRUE(app_->events().empty());
}

TEST_F(StreamingTask, EveryTaskHasItsOwnSessionAndFlag) {
    auto first = streaming::spawn(app_, audio_, engine_, config(300, false), timer_->timing());
    auto second = streaming::spawn(app_, audio_, engine_, config(300, false), timer_->timing());
    // Both tasks share one timer, and neither has been released, so two sleeps begun means that
    // each task is in its first.
    ASSERT_TRUE(timer_->wait_for_sleep(2));
    EXPECT_GT(second.session(), first.session());

    // Copies of a handle refer to the same task: stopping the copy is seen through the original,
    // while the other task is untouched.
    StreamingHandle copy = first;
    copy.stop();
    EXPECT_TRUE(first.stop_requested());
    EXPECT_FALSE(second.stop_requested());
    EXPECT_EQ(copy.session(), first.session());

    // These handles are local and the fixture does not know them, so the test itself must stop
    // both tasks before letting the sleeps run free.
    second.stop();
    timer_->run_free();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(first.finished() && second.finished()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(first.finished());
    EXPECT_TRUE(second.finished());
}

TEST_F(StreamingTask, RealSleepsByDefault) {
    // The audio is pushed before the task starts, so even the first look can find the speech and
    // the full 300 ms of silence.
    push_ms(700, 0.1f);
    push_ms(300, 0.0f);
    StreamingConfig c = config(300, false);
    // No timing is passed below, so the task really sleeps; the short interval keeps the test
    // fast.
    c.interval_ms = 5;
    testing::internal::CaptureStdout();
    handle_ = streaming::spawn(app_, audio_, engine_, std::move(c));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!handle_->finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(handle_->finished());
    const auto stops = events_named(kAutoStopEvent);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].payload.dump(), "300");
}

}  // namespace
}  // namespace quorvel
