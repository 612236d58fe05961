// The recorder's state machine: its events and overlay scripts, its
// refusals, the failures that bring it back to Ready, the microphone's
// life across dictations and the live-caption task it starts and stops.
#include "recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "support/dictation_rig.hpp"
#include "support/fake_app_handle.hpp"

namespace quorvel {
namespace {

using test::DictationRig;
using test::FakeAppHandle;
using namespace std::chrono_literals;

const std::string kRecordingEvent = R"(recording-state "Recording")";
const std::string kTranscribingEvent = R"(recording-state "Transcribing")";
const std::string kReadyEvent = R"(recording-state "Ready")";

// The script assigns the whole class attribute, so a new state replaces the old one's classes. The
// name is inserted unescaped and must not contain a single quote.
std::string script_for(const std::string& cls) { return "document.getElementById('mic').className = '" + cls + "';"; }

// One state change reaches both of the rig's overlay views, in this order, so it adds two lines to
// script_lines().
std::vector<std::string> overlay_lines(const std::string& cls) {
    return {"overlay: " + script_for(cls), "overlay-2: " + script_for(cls)};
}

// Polls on the calling thread until the condition holds. The predicate runs at least once, even
// with a zero limit, and repeatedly while other threads work, so it must be cheap and free of side
// effects.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // The deadline is looked at only after the predicate has said no, so a condition that
        // turns true during the last sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A failed read is recorded as a test failure but does not end the test. The Ready it then returns
// is only a filler, so a caller comparing with Ready may match while the test still fails.
RecordingState state_of(DictationRig& rig) {
    auto s = rig.recorder().get_state();
    EXPECT_TRUE(s) << s.message();
    return s ? s.value() : RecordingState::Ready;
}

// ---- names, scripts, overlay ----

TEST(RecordingState, NamesAndPayloads) {
    EXPECT_EQ(recording_state_name(RecordingState::Ready), "Ready");
    EXPECT_EQ(recording_state_name(RecordingState::Recording), "Recording");
    EXPECT_EQ(recording_state_name(RecordingState::Transcribing), "Transcribing");
    EXPECT_EQ(to_json_value(RecordingState::Transcribing).dump(), R"("Transcribing")");
    // Spelled out in full instead of through script_for, so that a mistake in the helper cannot
    // hide in both the expected and the actual value.
    EXPECT_EQ(overlay_script(RecordingState::Recording), "document.getElementById('mic').className = 'mic recording';");
    EXPECT_EQ(overlay_script(RecordingState::Transcribing), script_for("mic transcribing"));
    EXPECT_EQ(overlay_script(RecordingState::Ready), script_for("mic"));
}

TEST(UpdateOverlay, ReachesEveryOverlayViewEvenPastAFailingOneAndNothingElse) {
    FakeAppHandle app({"main", "overlay", "fixup", "overlay-2", "captions", "overlay-3"});
    // The failing view comes first among the overlays, so an update that gave up at the first
    // error would miss overlay-2 and overlay-3.
    app.fail_scripts_in("overlay");
    update_overlay(app, RecordingState::Recording);
    std::vector<std::string> got;
    for (const auto& s : app.scripts()) {
        got.push_back(s.label + ": " + s.script);
    }
    const std::string script = script_for("mic recording");
    // The failing view is listed too, because the fake records the attempt. Order follows the
    // label list, with main, fixup and captions passed over.
    EXPECT_EQ(got, (std::vector<std::string>{"overlay: " + script, "overlay-2: " + script, "overlay-3: " + script}));
    EXPECT_TRUE(app.events().empty());
}

// ---- the happy path ----

TEST(Recorder, ToggleWalksThroughTheStatesAnnouncingEachOneInOrder) {
    DictationRig rig;
    rig.transcriber->answer("hello there");
    EXPECT_EQ(state_of(rig), RecordingState::Ready);

    // One call serves both directions: from Ready it starts and returns "recording", from
    // Recording it stops and returns the finished text.
    auto started = do_toggle_recording(rig.app, *rig.state);
    ASSERT_TRUE(started) << started.message();
    EXPECT_EQ(started.value(), "recording");
    EXPECT_EQ(state_of(rig), RecordingState::Recording);
    EXPECT_EQ(rig.event_lines(), std::vector<std::string>{kRecordingEvent});
    EXPECT_EQ(rig.script_lines(), overlay_lines("mic recording"));

    rig.speak(24000);
    auto text = do_toggle_recording(rig.app, *rig.state);
    ASSERT_TRUE(text) << text.message();
    // The raw answer "hello there" is capitalised and given a full stop before it is returned,
    // announced and pasted.
    EXPECT_EQ(text.value(), "Hello there.");
    EXPECT_EQ(state_of(rig), RecordingState::Ready);
    // Ready comes last, after the final text and the learning change, so a listener that sees
    // Ready has already been sent the result.
    EXPECT_EQ(rig.event_lines(),
              (std::vector<std::string>{kRecordingEvent, kTranscribingEvent, R"(transcription://final "Hello there.")",
                                        "learning://changed 1", kReadyEvent}));
    // Three states times two overlay views give six lines, grouped by state.
    std::vector<std::string> scripts = overlay_lines("mic recording");
    for (const char* cls : {"mic transcribing", "mic"}) {
        for (const std::string& line : overlay_lines(cls)) {
            scripts.push_back(line);
        }
    }
    EXPECT_EQ(rig.script_lines(), scripts);
    EXPECT_EQ(rig.pasted(), std::vector<std::string>{"Hello there."});

    // The transcriber got the whole recording, and the model folder with a
    // trailing separator.
    auto calls = rig.transcriber->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].samples, 24000u);
    // Appending an empty path adds the trailing separator, and path comparison tells "models/"
    // from "models", so a folder passed without it would fail here.
    EXPECT_EQ(calls[0].model_path, rig.dir.path() / "");
}

// ---- refusals ----

TEST(Recorder, CallsOutOfTurnAreRefusedWithoutEmittingAnything) {
    DictationRig rig;
    auto stopped = rig.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.message(), "Not currently recording");
    EXPECT_TRUE(rig.app->events().empty());
    EXPECT_TRUE(rig.app->scripts().empty());

    ASSERT_TRUE(rig.start());
    // Drops what the successful start announced, so that the emptiness checked below belongs to
    // the refused second start alone.
    rig.app->clear();
    Status again = rig.start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.message(), "Already recording or transcribing");
    EXPECT_TRUE(rig.app->events().empty());

    // While the dictation is under way the state answers at once, and
    // nothing else may start or stop.
    rig.speak();
    // Must come before the stopper thread starts; otherwise the transcription could finish before
    // the checks get to see Transcribing.
    rig.transcriber->hold();
    // Written by the stopper thread and read only after the join, which is why it needs no lock.
    std::optional<Result<std::string>> result;
    std::thread stopper([&] { result.emplace(rig.stop()); });
    // Once the transcriber has been called, the stop is past its change to Transcribing and is
    // blocked there until release().
    ASSERT_TRUE(rig.transcriber->wait_for_calls(1));
    EXPECT_EQ(state_of(rig), RecordingState::Transcribing);
    // Removes the first stop's own Transcribing announcement, leaving only what the refused calls
    // emit.
    rig.app->clear();
    auto toggled = do_toggle_recording(rig.app, *rig.state);
    ASSERT_FALSE(toggled);
    EXPECT_EQ(toggled.message(), "Currently transcribing, please wait");
    // A direct start or stop is refused through its return value only. The toast comes from the
    // toggle, so the three refused calls together leave one event.
    EXPECT_EQ(rig.start().message(), "Already recording or transcribing");
    EXPECT_EQ(rig.stop().message(), "Not currently recording");
    // The refused toggle says why to the user; nothing else is announced.
    const auto events = rig.app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "toast");
    EXPECT_EQ(events[0].payload, "Dictation did not start: Currently transcribing, please wait");
    EXPECT_TRUE(rig.app->scripts().empty());

    rig.transcriber->release();
    stopper.join();
    ASSERT_TRUE(result && *result) << (result ? result->message() : "no result");
    EXPECT_EQ(state_of(rig), RecordingState::Ready);
}

TEST(Recorder, AStartOnAnUnknownMicrophoneStaysReadyAndSilent) {
    DictationRig rig;
    Settings s = rig.settings;
    // The name matches none of the rig's microphones. The start fails before it announces
    // Recording, so there is no Ready event to take anything back.
    s.microphone = "USB Headset";
    rig.use_settings(s);
    Status started = rig.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.message(), "Microphone 'USB Headset' not found");
    EXPECT_EQ(state_of(rig), RecordingState::Ready);
    EXPECT_TRUE(rig.app->events().empty());
    EXPECT_TRUE(rig.app->scripts().empty());
}

// ---- failures after the stop began ----

TEST(Recorder, EveryFailureAfterTheStopReturnsToReadyAndOnlyATranscriptionErrorToasts) {
    // The events field holds only what follows the start, because the log is cleared just before
    // the stop. That is why no case lists the Recording event.
    struct Case {
        std::string name;
        std::function<void(DictationRig&)> arrange;  // after the start
        std::string error;
        std::vector<std::string> events;
    };
    const std::string cloud_error = "Cloud transcription failed (503): busy, falling back to local engine";
    const std::vector<Case> cases = {
        {"nothing captured", [](DictationRig&) {}, "No audio captured", {kTranscribingEvent, kReadyEvent}},
        {"microphone closed during the recording",
         [](DictationRig& r) {
             r.speak();
             // The state is still Recording, so the stop gets past its turn check and announces
             // Transcribing before it finds the microphone gone. The message equals that of a stop
             // out of turn; the two events tell them apart.
             r.recorder().tear_down_audio();
         },
         "Not currently recording",
         {kTranscribingEvent, kReadyEvent}},
        {"transcription fails",
         [&](DictationRig& r) {
             r.speak();
             // The error text passes through unchanged as both the result and the toast, and the
             // toast follows Ready.
             r.transcriber->fail_with(cloud_error);
         },
         cloud_error,
         {kTranscribingEvent, kReadyEvent, "toast \"" + cloud_error + "\""}},
        {"paste fails",
         [](DictationRig& r) {
             r.speak();
             // The final text is announced before the paste is tried, so that event appears
             // although the dictation fails. No learning change follows it.
             r.keys->set_error("XTest extension is missing");
         },
         "XTest extension is missing",
         {kTranscribingEvent, R"(transcription://final "Hello there.")", kReadyEvent}},
        {"copy instead fails",
         [](DictationRig& r) {
             r.speak();
             // The closing words "clipboard instead" are taken as a command: they are cut from the
             // text, which is copied instead of pasted. What remains is "Hello there", without the
             // full stop a pasted text gets.
             r.transcriber->answer("hello there clipboard instead");
             r.clipboard->set_write_error("clipboard owner vanished");
         },
         "clipboard owner vanished",
         {kTranscribingEvent, R"(transcription://final "Hello there")", kReadyEvent}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        // The default answer, set before arrange so that a case can replace it.
        rig.transcriber->answer("hello there");
        ASSERT_TRUE(rig.start());
        c.arrange(rig);
        rig.app->clear();
        auto result = rig.stop();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.message(), c.error);
        EXPECT_EQ(state_of(rig), RecordingState::Ready);
        EXPECT_EQ(rig.event_lines(), c.events);
        const auto scripts = rig.script_lines();
        // Guards the end() - 2 below, which would be invalid with fewer than two lines.
        ASSERT_GE(scripts.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(scripts.end() - 2, scripts.end()), overlay_lines("mic"));
        // A dictation that fails at delivery leaves no history row either, even when its final
        // text was already announced.
        EXPECT_EQ(rig.history_rows(), 0);

        // The next toggle starts a new recording.
        rig.keys->set_error(std::nullopt);
        rig.clipboard->set_write_error(std::nullopt);
        // A toggle returns "recording" only from Ready; a recorder stuck in Transcribing would
        // refuse it.
        auto next = do_toggle_recording(rig.app, *rig.state);
        ASSERT_TRUE(next) << next.message();
        EXPECT_EQ(next.value(), "recording");
    }
}

// ---- the microphone across dictations ----

TEST(Recorder, WithoutPrewarmEveryStopClosesTheMicrophoneAlsoAFailedOne) {
    DictationRig rig;
    Settings s = rig.settings;
    s.prewarm_microphone = false;
    rig.use_settings(s);

    ASSERT_TRUE(rig.dictate("first one"));
    EXPECT_EQ(rig.input->open_streams(), 0u);
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(rig.input->open_streams(), 1u);
    // Nothing was spoken, so this stop fails, yet the stream must close just as after the
    // successful dictation.
    EXPECT_EQ(rig.stop().message(), "No audio captured");
    EXPECT_EQ(rig.input->open_streams(), 0u);
    // One open for each of the two recordings: closing after the first forces the second to open
    // the device anew.
    EXPECT_EQ(rig.input->opens(), 2u);
}

TEST(Recorder, WithPrewarmTheFirstRecordingsStreamStaysOpen) {
    DictationRig rig;
    // The test relies on the rig's default settings, so a changed default shows up here and not as
    // a puzzling stream count.
    ASSERT_TRUE(rig.settings.prewarm_microphone);
    ASSERT_TRUE(rig.dictate("first one"));
    ASSERT_TRUE(rig.dictate("second one"));
    EXPECT_EQ(rig.input->open_streams(), 1u);
    // The open count is what proves reuse: one open stream alone could also mean the microphone
    // was closed and opened again.
    EXPECT_EQ(rig.input->opens(), 1u);
}

// ---- the live-caption task ----

TEST(Recorder, TheLiveCaptionTaskStartsOnlyForAutoStopOrStreamableCaptions) {
    struct Case {
        std::string name;
        bool captions_setting;
        bool engine_streams;
        // Zero turns auto-stop off.
        std::uint32_t vad_ms;
        bool task;
        // How often the engine is asked whether it can stream. With captions off it is not asked
        // at all, even when auto-stop needs a task.
        int streaming_questions;
    };
    const std::vector<Case> cases = {
        {"captions off, no auto-stop", false, true, 0, false, 0},
        {"auto-stop only", false, true, 1500, true, 0},
        {"captions on, engine cannot stream", true, false, 0, false, 1},
        {"captions on, engine streams", true, true, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        Settings s = rig.settings;
        s.streaming_captions = c.captions_setting;
        s.vad_silence_ms = c.vad_ms;
        rig.use_settings(s);
        rig.transcriber->set_streaming(c.engine_streams);
        ASSERT_TRUE(rig.start());
        // Taken before the stop, which empties the recorder's slot. This handle still sees the
        // stop flag raised later.
        std::optional<StreamingHandle> task = rig.recorder().caption_task();
        EXPECT_EQ(task.has_value(), c.task);
        EXPECT_EQ(rig.transcriber->streaming_questions(), c.streaming_questions);

        rig.speak();
        ASSERT_TRUE(rig.stop());
        // The stop raised the task's stop flag and emptied the slot.
        if (task) {
            EXPECT_TRUE(task->stop_requested());
        }
        EXPECT_FALSE(rig.recorder().caption_task().has_value());
    }
}

// A recorder that goes away mid-recording must not leave its live-caption
// task looking at the audio for ever, keeping the microphone open.
TEST(Recorder, DestroyingTheRecorderEndsItsLiveCaptionTask) {
    // Declared outside the block, like the input below, so that both can still be examined after
    // the rig and its recorder are destroyed.
    std::optional<StreamingHandle> task;
    std::shared_ptr<platform::FakeAudioInput> input;
    {
        DictationRig rig;
        Settings s = rig.settings;
        s.vad_silence_ms = 1500;
        rig.use_settings(s);
        ASSERT_TRUE(rig.start());
        task = rig.recorder().caption_task();
        input = rig.input;
        ASSERT_TRUE(task.has_value());
    }
    // The flag must be up as soon as the destructor is done. The task's end and the closing of the
    // stream may lag behind, so those two are polled.
    EXPECT_TRUE(task->stop_requested());
    EXPECT_TRUE(eventually([&] { return task->finished(); }, 3s));
    EXPECT_TRUE(eventually([&] { return input->open_streams() == 0; }, 3s));
}

TEST(Recorder, AnAutoStopStopsOnlyTheRecordingWhoseTaskAskedForIt) {
    DictationRig rig;
    Settings s = rig.settings;
    s.vad_silence_ms = 300;
    rig.use_settings(s);
    rig.transcriber->answer("stopped by silence");

    // Speech, then silence: the task asks for the stop.
    ASSERT_TRUE(rig.start());
    rig.speak(11200, 0.1f);
    // Zero-amplitude samples stand for silence and follow 11200 samples of speech at 0.1; the
    // silence limit is 300 ms.
    rig.speak(8000, 0.0f);
    // The task works in the background, so its request has to be waited for. The event only asks:
    // the recording goes on until do_auto_stop_recording is called.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : rig.app->events()) {
            if (e.name == "recording://auto-stop") {
                return true;
            }
        }
        return false;
    }));
    auto stopped = do_auto_stop_recording(rig.app, *rig.state);
    ASSERT_TRUE(stopped) << stopped.message();
    EXPECT_EQ(stopped.value(), "Stopped by silence.");
    EXPECT_EQ(state_of(rig), RecordingState::Ready);

    // The same (late) auto-stop arriving during the next recording is not
    // that recording's.
    ASSERT_TRUE(rig.start());
    // The recorder is in Recording here, so state alone would allow the stop. It is refused
    // because this recording's own task has not asked for one.
    auto late = do_auto_stop_recording(rig.app, *rig.state);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.message(), "Auto-stop came from an earlier recording");
    EXPECT_EQ(state_of(rig), RecordingState::Recording);
    // The refused auto-stop must leave the recording intact, so an ordinary stop still succeeds.
    rig.speak();
    ASSERT_TRUE(rig.stop());

    // Nor is it one of a recording without a task, or of no recording.
    s.vad_silence_ms = 0;
    rig.use_settings(s);
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(do_auto_stop_recording(rig.app, *rig.state).message(), "Auto-stop came from an earlier recording");
    rig.speak();
    ASSERT_TRUE(rig.stop());
    // With nothing being recorded the refusal is the plain out-of-turn message, not the one about
    // an earlier recording.
    EXPECT_EQ(do_auto_stop_recording(rig.app, *rig.state).message(), "Not currently recording");
}

// An application handle that runs `on_recording` the first time the
// recorder announces Recording (inside the start, before its task exists).
class HookedAppHandle final : public AppHandle {
public:
    // Calls are forwarded to the wrapped handle, so the rig's own event and script logs stay
    // complete.
    explicit HookedAppHandle(std::shared_ptr<FakeAppHandle> inner) : inner_(std::move(inner)) {}
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        // Forwarded before the hook runs, so Recording is logged ahead of whatever the hook
        // causes.
        Status st = inner_->emit(event, payload);
        if (event == "recording-state" && payload == "Recording" && on_recording) {
            // The hook may emit through this same handle, so it is moved out and cleared before it
            // runs. The explicit null is needed because a moved-from std::function is not
            // guaranteed to be empty.
            auto run = std::move(on_recording);
            on_recording = nullptr;
            // Runs on the emitting thread, in the middle of start_recording. A start that held a
            // lock the stop also needs would hang here.
            run();
        }
        return st;
    }
    std::vector<std::string> webview_labels() override { return inner_->webview_labels(); }
    Status eval_script(std::string_view label, std::string_view script) override {
        return inner_->eval_script(label, script);
    }
    std::function<void()> on_recording;

private:
    std::shared_ptr<FakeAppHandle> inner_;
};

TEST(Recorder, AStartThatFinishesAfterItsOwnStopLeavesNoTaskBehind) {
    DictationRig rig;
    Settings s = rig.settings;
    // With auto-stop on, the start would normally create a task, so an empty slot at the end means
    // something.
    s.vad_silence_ms = 1500;
    rig.use_settings(s);
    auto hooked = std::make_shared<HookedAppHandle>(rig.app);
    std::optional<Result<std::string>> early;
    hooked->on_recording = [&] {
        rig.speak();
        // Uses the recorder directly with the hooked handle, and completes a full stop and
        // transcription before the start has returned.
        early.emplace(rig.recorder().stop_and_transcribe(hooked, rig.settings, rig.dir.path(), rig.model_dir()));
    };
    // The start still reports success, although its recording is already over when it returns.
    ASSERT_TRUE(rig.recorder().start_recording(hooked, rig.settings, rig.model_dir()));
    ASSERT_TRUE(early && *early) << (early ? early->message() : "the stop did not run");
    EXPECT_EQ(state_of(rig), RecordingState::Ready);
    // A start that stored its task without checking that its recording was still current would
    // leave one here, with no later stop to end it.
    EXPECT_FALSE(rig.recorder().caption_task().has_value());
}

}  // namespace
}  // namespace quorvel
