// A whole dictation engine on fakes: a 16 kHz microphone, the desktop
// fakes, a fake transcriber, a store in a temporary directory and a
// recording application handle. Watchers are recorded, not run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "db/db.hpp"
#include "platform/fake/fake_audio_input.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "recorder/recorder.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_transcriber.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {

// The focused application of the rig, unless a test changes it.
inline platform::WindowInfo editor_window() {
    // The rig hands this to the fake frontmost window in its constructor. A test that wants
    // another application focused sets `windows` itself afterwards or in `customise`.
    platform::WindowInfo w;
    w.id = 7;
    w.title = "notes.txt - Editor";
    w.app_path = "/usr/bin/editor";
    w.app_name = "Editor";
    return w;
}
// The same text as the app_name in editor_window(), not its title or path, so the two have to
// change together.
inline constexpr const char* kEditorKey = "Editor";

// The rig's local time: 5 March 2026, 9:07 in the morning, a Thursday.
inline commands::LocalTime thursday_morning() {
    commands::LocalTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 5;
    t.hour = 9;
    t.minute = 7;
    // The weekday is a field of its own and is not derived from the date here, so changing the day
    // above means changing this too. Thursday is 4 whether the week counts from Sunday as 0 or
    // from Monday as 1.
    t.weekday = 4;
    return t;
}

class DictationRig {
public:
    // Only the name is kept; the function that came with it is dropped in the spawn hook below.
    struct Watcher {
        std::string name;
    };

    // `customise` adjusts the desktop before the recorder is built.
    explicit DictationRig(const std::function<void(DictationDesktop&)>& customise = {}) {
        input->set_devices({platform::FakeAudioInput::Device{"Built-in", {16000, 1}, true, {}, {}}});
        windows->set(editor_window());
        // Plays the focused application. Only the key is looked at, not the modifiers: 'v' records
        // what the clipboard holds at that very moment, so text put back on the clipboard later
        // does not alter the record, and 'c' puts the selection there.
        keys->on_send([this](const platform::KeyChord& chord) {
            if (chord.key == 'v') {
                auto text = clipboard->fetch();
                std::lock_guard<std::mutex> g(mu_);
                // A fetch without a value is recorded as an empty string, so pasted() has one
                // entry for each 'v' keystroke.
                pasted_.push_back(text.value_or(""));
            } else if (chord.key == 'c') {
                // The selection is copied out under the lock and handed to the clipboard after it
                // is released, so the clipboard is not called with mu_ held. The keystroke is
                // counted even when nothing is selected, and the clipboard then stays as it was.
                std::optional<std::string> selection;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    ++copies_;
                    selection = selection_;
                }
                if (selection) {
                    clipboard->set_text(*selection);
                }
            }
        });
        auto opened = Db::open(dir.path());
        if (!opened) {
            // A constructor cannot use the ASSERT macros, which return from the function; throwing
            // stops the test before it meets a half-built rig.
            throw std::runtime_error(opened.message());
        }
        db = opened.value();

        // Real waits, kept to a few milliseconds so that a test does not sit through them.
        TextTransfer::Timing timing;
        timing.restore_delay = std::chrono::milliseconds(1);
        timing.fetch_limit = std::chrono::milliseconds(50);
        timing.capture_poll = std::chrono::milliseconds(1);
        timing.capture_limit = std::chrono::milliseconds(50);
        DictationDesktop desktop = DictationDesktop::over(input, clipboard, keys, windows, timing);
        // Answers success without running the function, so the caller goes on as if the watcher
        // had started while no extra thread or timing enters the test.
        desktop.auto_learn.spawn = [this](std::string name, std::function<void()>) {
            std::lock_guard<std::mutex> g(mu_);
            watchers_.push_back(Watcher{std::move(name)});
            return ok_status();
        };
        desktop.local_clock = thursday_morning;
        // Runs after the defaults above, so it can replace any of them, and before the move below,
        // after which `desktop` is spent. An empty function has to be skipped because calling one
        // throws.
        if (customise) {
            customise(desktop);
        }
        settings.microphone = "default";
        state = std::make_unique<AppState>(transcriber, db, std::move(desktop), settings, dir.path());
    }
    ~DictationRig() = default;
    // The keystroke and spawn hooks hold `this`, so the rig must stay at one address; deleting the
    // copies rules out moves as well.
    DictationRig(const DictationRig&) = delete;
    DictationRig& operator=(const DictationRig&) = delete;

    Recorder& recorder() { return state->recorder; }
    std::filesystem::path model_dir() const { return dir.path() / "models"; }

    // Replaces the settings the direct calls use and the application state's.
    void use_settings(const Settings& s) {
        // There are two copies: start() and stop() pass this one, while the application state has
        // its own behind a lock. If that lock fails, the ASSERT returns with only this copy
        // changed.
        settings = s;
        auto held = state->settings.lock();
        ASSERT_TRUE(held);
        **held = s;
    }

    Status start() { return recorder().start_recording(app, settings, model_dir()); }
    Result<std::string> stop() { return recorder().stop_and_transcribe(app, settings, dir.path(), model_dir()); }
    // `samples` samples (16 kHz) of a steady tone-like level.
    void speak(std::size_t samples = 8000, float level = 0.1f) { input->push_constant(samples, level); }

    // One whole dictation whose transcript is `raw`.
    Result<std::string> dictate(const std::string& raw, std::size_t samples = 8000) {
        // Sets the fallback answer and clears an earlier fail_with(). Answers still queued in the
        // transcriber come first, so `raw` is the transcript only when the queue is empty.
        transcriber->answer(raw);
        // A refused start is returned as the error, with no audio pushed and no stop attempted.
        if (Status s = start(); !s) {
            return s.error();
        }
        // The samples go in between start and stop; the default 8000 at 16 kHz are half a second.
        speak(samples);
        return stop();
    }

    std::vector<std::string> pasted() {
        std::lock_guard<std::mutex> g(mu_);
        return pasted_;
    }
    std::vector<Watcher> watchers() {
        std::lock_guard<std::mutex> g(mu_);
        return watchers_;
    }
    int copies() {
        std::lock_guard<std::mutex> g(mu_);
        return copies_;
    }
    // What the focused application hands over on a copy keystroke.
    void select(std::optional<std::string> text) {
        std::lock_guard<std::mutex> g(mu_);
        selection_ = std::move(text);
    }

    // Each event as "name payload-json".
    std::vector<std::string> event_lines() {
        std::vector<std::string> out;
        // dump() without an indent gives compact JSON and ordered_json keeps insertion order, so
        // an event "x" with {"a":1} becomes `x {"a":1}` and can be compared as text.
        for (const auto& e : app->events()) {
            out.push_back(e.name + " " + e.payload.dump());
        }
        return out;
    }
    // Each script as "label: script".
    std::vector<std::string> script_lines() {
        std::vector<std::string> out;
        for (const auto& s : app->scripts()) {
            out.push_back(s.label + ": " + s.script);
        }
        return out;
    }

    std::int64_t history_rows() {
        // Reads the database file by its name rather than through `db`, so this name must match
        // the file Db::open creates in the directory.
        SqlitePeer peer(dir.path() / "quorvel.sqlite");
        return peer.integer("SELECT COUNT(*) FROM transcriptions");
    }
    std::filesystem::path audio_dir() const { return dir.path() / "audio"; }
    std::size_t clip_files() const {
        std::size_t n = 0;
        std::error_code ec;
        // The error_code overload turns a folder that does not exist into a count of 0 instead of
        // an exception. Entries are counted whatever their type, without descending into
        // subfolders.
        for (auto it = std::filesystem::directory_iterator(audio_dir(), ec);
             !ec && it != std::filesystem::directory_iterator(); ++it) {
            ++n;
        }
        return n;
    }

    // Declared first so that it exists before the database is opened in it and is destroyed last,
    // after `state` and `db`.
    TempDir dir;
    std::shared_ptr<platform::FakeAudioInput> input = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
    std::shared_ptr<platform::FakeKeySender> keys = std::make_shared<platform::FakeKeySender>();
    std::shared_ptr<platform::FakeFrontmostWindow> windows = std::make_shared<platform::FakeFrontmostWindow>();
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
    std::shared_ptr<Db> db;
    Settings settings;
    std::unique_ptr<AppState> state;

private:
    // Guards the four members below; the accessors return copies, so a test can read them while a
    // hook is adding to them.
    std::mutex mu_;
    std::vector<std::string> pasted_;
    std::vector<Watcher> watchers_;
    // No value means nothing is selected, which differs from an empty string: that would still be
    // put on the clipboard.
    std::optional<std::string> selection_;
    int copies_ = 0;
};

}  // namespace quorvel::test
