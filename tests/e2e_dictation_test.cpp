// One whole dictation through the real parts: speech made by espeak-ng is
// played into the real audio recorder through the fake audio system, the
// real cloud client uploads it to a fake transcription service on
// 127.0.0.1, the real store holds a learned correction, and the paste goes
// to the desktop fakes. Then the automatic-learning watcher the dictation
// handed off to learns from an edit the user makes in place.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "audio/convert.hpp"
#include "db/db.hpp"
#include "platform/fake/fake_audio_input.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "recorder/recorder.hpp"
#include "support/fake_app_handle.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/transcription_service.hpp"
#include "transcribe/cloud.hpp"
#include "util/clock.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// ---- speech ----

struct Speech {
    std::vector<float> samples;  // mono
    std::uint32_t sample_rate = 0;
};

std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

struct WavInfo {
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    std::string data;  // the data chunk's bytes
};

// Walks the RIFF chunks of a WAV file; nothing when it is not one.
std::optional<WavInfo> parse_wav(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return std::nullopt;
    }
    WavInfo info;
    bool have_fmt = false;
    bool have_data = false;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::size_t size = le32(bytes, at + 4);
        const std::size_t body = at + 8;
        // A streamed file may leave the size unset; the data then runs to the end.
        size = std::min(size, bytes.size() - body);
        if (id == "fmt " && size >= 16) {
            info.format = le16(bytes, body);
            info.channels = le16(bytes, body + 2);
            info.sample_rate = le32(bytes, body + 4);
            info.bits = le16(bytes, body + 14);
            have_fmt = true;
        } else if (id == "data") {
            info.data = bytes.substr(body, size);
            have_data = true;
        }
        at = body + size + (size % 2);
    }
    if (!have_fmt || !have_data) {
        return std::nullopt;
    }
    return info;
}

bool have_espeak() { return std::system("command -v espeak-ng >/dev/null 2>&1") == 0; }

// Speaks `words` into a WAV file with espeak-ng and reads it back.
std::optional<Speech> speak(const std::filesystem::path& dir, const std::string& words) {
    const std::filesystem::path wav = dir / "speech.wav";
    const std::string command = "espeak-ng -w '" + wav.string() + "' '" + words + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return std::nullopt;
    }
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto info = parse_wav(bytes);
    if (!info || info->format != 1 || info->channels != 1 || info->bits != 16) {
        return std::nullopt;
    }
    Speech speech;
    speech.sample_rate = info->sample_rate;
    for (std::size_t i = 0; i + 1 < info->data.size(); i += 2) {
        speech.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(info->data, i))) / 32768.0f);
    }
    return speech;
}

// ---- the test ----

const char* const kSpoken = "please email jon smith period new line see you on thursday";

TEST(EndToEndDictation, SpeechBecomesPastedLoggedTextAndAnEditInPlaceIsLearned) {
    if (!have_espeak()) {
        GTEST_SKIP() << "espeak-ng is not installed: it makes the speech this test dictates";
    }
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(name);
    }
    test::TempDir dir;
    auto speech = speak(dir.path(), kSpoken);
    ASSERT_TRUE(speech) << "espeak-ng did not produce a 16-bit mono WAV";
    ASSERT_GT(speech->samples.size(), speech->sample_rate / 2);

    // The service hears the words as espeak-ng said them.
    test::TranscriptionService service(kSpoken);

    // The desktop: the microphone espeak-ng speaks into, the editor that has
    // the focus, and the user's clipboard.
    auto input = std::make_shared<platform::FakeAudioInput>();
    input->set_devices({platform::FakeAudioInput::Device{"Built-in", {speech->sample_rate, 1}, true, {}, {}}});
    auto clipboard = std::make_shared<platform::FakeClipboard>();
    clipboard->set_text("what the user had copied");
    auto keys = std::make_shared<platform::FakeKeySender>();
    std::mutex pasted_mu;
    std::vector<std::string> pasted;
    keys->on_send([&](const platform::KeyChord& chord) {
        if (chord.key == 'v') {
            auto text = clipboard->fetch();
            std::lock_guard<std::mutex> g(pasted_mu);
            pasted.push_back(text.value_or("<nothing>"));
        }
    });
    auto windows = std::make_shared<platform::FakeFrontmostWindow>();
    platform::WindowInfo editor;
    editor.id = 42;
    editor.title = "letter.txt - Writer";
    editor.app_path = "/usr/bin/writer";
    editor.app_name = "Writer";
    windows->set(editor);

    // The store, with a correction learned earlier in this application.
    auto opened = Db::open(dir.path());
    ASSERT_TRUE(opened) << opened.message();
    std::shared_ptr<Db> db = opened.value();
    NewTranscription earlier;
    earlier.created_at = now() - 3600;
    earlier.raw_text = earlier.cleaned_text = "ask jon smith";
    earlier.app_bundle_id = "Writer";
    earlier.model = "cloud-indic-v1";
    earlier.source = "local";
    auto earlier_id = db->insert_transcription(earlier);
    ASSERT_TRUE(earlier_id) << earlier_id.message();
    ASSERT_TRUE(db->upsert_correction(earlier_id.value(), "jon smith", "John Smith", std::nullopt, "Writer",
                                      now() - 3600, "manual"));

    // The watcher runs in virtual time once the test lets it; the field it
    // reads holds the pasted text with the user's edit.
    std::mutex watcher_mu;
    std::vector<std::pair<std::string, std::function<void()>>> handed_off;
    std::string field_text;
    auto virtual_ms = std::make_shared<std::atomic<long long>>(0);
    DictationDesktop desktop = DictationDesktop::over(input, clipboard, keys, windows);
    desktop.auto_learn.spawn = [&](std::string name, std::function<void()> task) {
        std::lock_guard<std::mutex> g(watcher_mu);
        handed_off.emplace_back(std::move(name), std::move(task));
        return ok_status();
    };
    desktop.auto_learn.read_focused_text = [&]() -> Result<std::optional<FocusedText>> {
        std::lock_guard<std::mutex> g(watcher_mu);
        return std::optional<FocusedText>(FocusedText{field_text});
    };
    desktop.auto_learn.clock = [virtual_ms] {
        return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(virtual_ms->load());
    };
    desktop.auto_learn.sleep = [virtual_ms](std::chrono::milliseconds d) { *virtual_ms += d.count(); };

    auto engine = std::make_shared<CloudTranscriber>(CloudConfig{service.url(), AuthMode::relay(), 10s});
    Settings settings;
    settings.microphone = "default";
    settings.cloud_language = "en-IN";
    settings.cloud_mode = "transcribe";
    AppState state(engine, db, std::move(desktop), settings, dir.path());
    auto app = std::make_shared<test::FakeAppHandle>();

    // Toggle on, speak in real time (20 ms blocks), toggle off.
    auto started = do_toggle_recording(app, state);
    ASSERT_TRUE(started) << started.message();
    const std::size_t block = speech->sample_rate / 50;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0, n = 0; at < speech->samples.size(); at += block, ++n) {
        std::this_thread::sleep_until(t0 + n * 20ms);
        const std::size_t len = std::min(block, speech->samples.size() - at);
        ASSERT_EQ(input->push(std::span<const float>(speech->samples.data() + at, len)), 1u);
    }
    auto final_text = do_toggle_recording(app, state);
    ASSERT_TRUE(final_text) << final_text.message();

    // The service got the whole recording as a 16 kHz mono 16-bit WAV, and
    // the call settings.
    auto expected = to_whisper_format(CapturedAudio{speech->samples, speech->sample_rate, 1, false});
    ASSERT_TRUE(expected);
    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].language_code, "en-IN");
    EXPECT_EQ(uploads[0].mode, "transcribe");
    auto wav = parse_wav(uploads[0].wav);
    ASSERT_TRUE(wav) << "the upload is not a WAV file";
    EXPECT_EQ(wav->format, 1u);
    EXPECT_EQ(wav->channels, 1u);
    EXPECT_EQ(wav->sample_rate, 16000u);
    EXPECT_EQ(wav->bits, 16u);
    EXPECT_EQ(wav->data.size(), 2 * expected->size());
    const double seconds = static_cast<double>(speech->samples.size()) / speech->sample_rate;
    EXPECT_NEAR(static_cast<double>(wav->data.size()) / 2 / 16000.0, seconds, 0.05);

    // The learned correction and the spoken commands shaped the pasted text;
    // the user's clipboard came back afterwards.
    const std::string want = "Please email John Smith.\nsee you on thursday.";
    EXPECT_EQ(final_text.value(), want);
    {
        std::lock_guard<std::mutex> g(pasted_mu);
        EXPECT_EQ(pasted, std::vector<std::string>{want});
    }
    state.recorder.desktop().text_transfer->restore_now();
    EXPECT_EQ(clipboard->peek(), "what the user had copied");

    // The history row.
    test::SqlitePeer peer(dir.path() / "quorvel.sqlite");
    const std::string row = "FROM transcriptions ORDER BY id DESC LIMIT 1";
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM transcriptions"), 2);
    EXPECT_EQ(peer.text("SELECT raw_text " + row), kSpoken);
    EXPECT_EQ(peer.text("SELECT cleaned_text " + row), want);
    EXPECT_EQ(peer.text("SELECT app_bundle_id " + row), "Writer");
    EXPECT_EQ(peer.text("SELECT app_title " + row), "letter.txt - Writer");
    EXPECT_EQ(peer.text("SELECT model " + row), "cloud-indic-v1");
    EXPECT_EQ(peer.integer("SELECT duration_ms " + row), static_cast<std::int64_t>(expected->size() * 1000 / 16000));
    EXPECT_EQ(peer.text("SELECT source " + row), "local");
    EXPECT_EQ(peer.text("SELECT audio_path " + row), std::nullopt);
    const std::int64_t row_id = peer.integer("SELECT id " + row);

    // The events, in order.
    std::vector<std::string> events;
    for (const auto& e : app->events()) {
        events.push_back(e.name + " " + e.payload.dump());
    }
    const std::string final_event = "transcription://final " + nlohmann::ordered_json(want).dump();
    EXPECT_EQ(events, (std::vector<std::string>{R"(recording-state "Recording")", R"(recording-state "Transcribing")",
                                                final_event, "learning://changed 1", R"(recording-state "Ready")"}));

    // The hand-off: one watcher for this paste. The user fixes a word in
    // place; once the field has settled the watcher learns it.
    std::function<void()> watcher;
    {
        std::lock_guard<std::mutex> g(watcher_mu);
        ASSERT_EQ(handed_off.size(), 1u);
        EXPECT_EQ(handed_off[0].first, "autolearn-watcher");
        watcher = handed_off[0].second;
        field_text = "Please email John Smith.\nsee you on Friday.";
    }
    app->clear();
    watcher();
    auto learned = db->top_corrections_for_app("Writer", 10);
    ASSERT_TRUE(learned) << learned.message();
    bool found = false;
    for (const CorrectionRow& c : learned.value()) {
        if (c.wrong == "thursday" && c.right == "Friday") {
            found = true;
            EXPECT_EQ(c.source, "auto");
        }
    }
    EXPECT_TRUE(found);
    events.clear();
    for (const auto& e : app->events()) {
        events.push_back(e.name);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"learning://changed", "auto-learn://applied"}));
    ASSERT_EQ(app->events().size(), 2u);
    EXPECT_EQ(app->events()[1].payload["app"], "Writer");
    EXPECT_EQ(app->events()[1].payload["count"], 1);
    EXPECT_EQ(peer.text("SELECT final_text FROM transcriptions WHERE id = " + std::to_string(row_id)),
              field_text);
}

}  // namespace
}  // namespace quorvel
