// The dictation pipeline's stages: the small prompt, clip and snippet
// functions, and whole dictations through each branch (profiles, no
// application, copy instead, usage event, empty text, clips, snippets that
// need the selection, form-aware formatting, a store that fails).
#include "recorder/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics.hpp"
#include "audio/wav.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "support/desktop_process.hpp"
#include "support/dictation_rig.hpp"
#include "support/fake_app_handle.hpp"
#include "support/file_modes.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace quorvel {
namespace {

using test::DictationRig;
using test::SqlitePeer;
using test::TempDir;
using namespace std::chrono_literals;

// ---- merge_prompt, budgeted_join, prompt terms ----

TEST(MergePrompt, TrimsBothAndJoinsWithOneBlank) {
    struct Case {
        std::optional<std::string> profile;
        std::string global;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"  Write in  British English.  ", "\tAcme Corp\n", "Write in  British English. Acme Corp"},
        {std::nullopt, "  Acme  ", "Acme"},
        {"  Acme  ", "", "Acme"},
        {std::nullopt, "", ""},
        {"   ", " \u3000 ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(merge_prompt(c.profile, c.global), c.want) << c.global;
    }
}

TEST(BudgetedJoin, AddsUnseenTermsUntilTheFirstThatDoesNotFit) {
    struct Case {
        std::string base;
        std::vector<std::string> terms;
        std::size_t budget;
        std::string want;
    };
    const std::vector<Case> cases = {
        // beta is a word of the base, the empty term is skipped, the two-word
        // term as a whole was not seen.
        {"alpha beta", {"beta", "  gamma  ", "", "alpha beta"}, 800, "alpha beta gamma alpha beta"},
        // gamma needs 10 + 1 + 5 = 16 > 14 bytes, and the stop drops pi too.
        {"alpha beta", {"gamma", "pi"}, 14, "alpha beta"},
        {"alpha beta", {"pi", "gamma"}, 14, "alpha beta pi"},
        // An empty base takes no blank before the first term; repeats count once.
        {"   ", {"one", "two", "one"}, 800, "one two"},
        {"Base", {"base"}, 800, "Base base"},
        // A base over the budget comes back trimmed, without terms.
        {"  a very long base  ", {"x"}, 5, "a very long base"},
        // Bytes, not characters: "é" is two.
        {"", {"\u00e9\u00e9", "z"}, 3, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(budgeted_join(c.base, c.terms, c.budget), c.want) << c.base << " / " << c.budget;
    }
}

TEST(PromptTerms, VocabularyAsStoredCorrectionsTrimmedWithoutEmptyOnes) {
    std::vector<VocabularyRow> vocab(2);
    vocab[0].term = " Kubernetes ";
    vocab[1].term = "Quorvel";
    EXPECT_EQ(vocabulary_prompt_terms(vocab), (std::vector<std::string>{" Kubernetes ", "Quorvel"}));

    std::vector<CorrectionRow> rows(3);
    rows[0].right = "  John Smith ";
    rows[1].right = " \t";
    rows[2].right = "Acme";
    EXPECT_EQ(correction_prompt_terms(rows), (std::vector<std::string>{"John Smith", "Acme"}));
}

TEST(DurationOf, WholeMillisecondsAt16kHz) {
    EXPECT_EQ(duration_ms_of(24000), 1500);
    EXPECT_EQ(duration_ms_of(15), 0);
    EXPECT_EQ(duration_ms_of(160000), 10000);
}

// ---- resolve_snippet_variable ----

TEST(ResolveSnippetVariable, ClockClipboardAndSelectionByExactName) {
    platform::FakeClipboard clipboard;
    clipboard.set_text("on the clipboard");
    SnippetVariables from;
    from.selection = "the selection";
    from.clipboard = &clipboard;
    from.clock = test::thursday_morning;
    struct Case {
        std::string name;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"date", "2026-03-05"}, {"time", "09:07"},      {"day", "Thursday"},
        {"clipboard", "on the clipboard"},              {"selection", "the selection"},
        {"Date", std::nullopt}, {"weekday", std::nullopt}, {"", std::nullopt},
        {"selection ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_snippet_variable(c.name, from), c.want) << c.name;
    }

    // Nothing captured, nothing on the clipboard, a clipboard out of reach.
    from.selection.reset();
    EXPECT_EQ(resolve_snippet_variable("selection", from), std::nullopt);
    clipboard.set_text(std::nullopt);
    EXPECT_EQ(resolve_snippet_variable("clipboard", from), std::nullopt);
    clipboard.set_text("x");
    clipboard.set_read_error("no display");
    EXPECT_EQ(resolve_snippet_variable("clipboard", from), std::nullopt);
}

// A paste's own text sits on the clipboard until the target has fetched it;
// a snippet read in that time must still get what the user had there.
TEST(ResolveSnippetVariable, ClipboardIsTheUsersTextWhileAPasteWaitsForItsRestore) {
    platform::FakeClipboard clipboard;
    platform::FakeKeySender keys;
    platform::FakeFrontmostWindow windows;
    clipboard.set_text("the user's text");
    TextTransfer::Timing timing;
    timing.restore_delay = 60s;
    timing.fetch_limit = 60s;
    TextTransfer transfer(clipboard, keys, windows, timing);
    SnippetVariables from;
    from.clipboard = &clipboard;
    from.transfer = &transfer;

    ASSERT_TRUE(transfer.paste_text("Dictated words."));
    ASSERT_EQ(clipboard.peek(), "Dictated words.");
    EXPECT_EQ(resolve_snippet_variable("clipboard", from), "the user's text");

    // Once it is back, the clipboard is read as it stands.
    transfer.restore_now();
    clipboard.set_text("copied later");
    EXPECT_EQ(resolve_snippet_variable("clipboard", from), "copied later");
    clipboard.set_text(std::nullopt);
    EXPECT_EQ(resolve_snippet_variable("clipboard", from), std::nullopt);
}

// ---- persist_audio_clip ----

// What the user said is theirs alone, whatever the umask.
TEST(PersistAudioClip, WritesAMillisecondNamedWavIntoTheAudioFolder) {
    TempDir dir;
    test::UmaskScope mask(022);
    const std::filesystem::path data = dir.path() / "not" / "yet";
    const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f};
    const std::int64_t before = now_millis();
    auto clip = persist_audio_clip(samples, data);
    const std::int64_t after = now_millis();
    ASSERT_TRUE(clip) << clip.message();
    EXPECT_EQ(clip->parent_path(), data / "audio");
    EXPECT_EQ(clip->extension(), ".wav");
    EXPECT_EQ(test::mode_of(data / "audio"), 0700);
    EXPECT_EQ(test::mode_of(*clip), 0600);
    const std::int64_t stamp = std::stoll(clip->stem().string());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    std::ifstream in(*clip, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto want = encode_wav_16k_mono(samples);
    ASSERT_TRUE(want);
    EXPECT_EQ(std::vector<char>(want->begin(), want->end()), bytes);
}

TEST(PersistAudioClip, AFolderThatCannotBeMadeIsAnError) {
    TempDir dir;
    const std::filesystem::path blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    auto clip = persist_audio_clip(std::vector<float>{0.1f}, blocker);
    ASSERT_FALSE(clip);
    EXPECT_FALSE(clip.message().empty());
}

// ---- whole dictations ----

// A rig whose store already holds learned words for the focused editor:
// the correction jon -> John, the app term Kubernetes and the global term
// Quorvel.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        NewTranscription seed;
        seed.created_at = now();
        seed.raw_text = seed.cleaned_text = "seed";
        seed.model = "cloud";
        seed.source = "local";
        auto id = rig_.db->insert_transcription(seed);
        ASSERT_TRUE(id) << id.message();
        ASSERT_TRUE(rig_.db->upsert_correction(id.value(), "jon", "John", std::nullopt, test::kEditorKey, now(),
                                               "manual"));
        ASSERT_TRUE(rig_.db->upsert_vocabulary("Kubernetes", 2.0, "manual", test::kEditorKey, now()));
        ASSERT_TRUE(rig_.db->upsert_vocabulary("Quorvel", 1.0, "manual", std::nullopt, now()));
        Settings s = rig_.settings;
        s.initial_prompt = " Acme ";
        s.whisper_model = "cloud-indic-v1";
        rig_.use_settings(s);
    }

    void store_profile(const AppProfileRow& p) { ASSERT_TRUE(rig_.db->upsert_app_profile(p)); }

    static AppProfileRow editor_profile() {
        AppProfileRow p;
        p.bundle_id = test::kEditorKey;
        p.display_name = "Editor";
        return p;
    }

    std::string last_row(const std::string& column) {
        SqlitePeer peer(rig_.dir.path() / "quorvel.sqlite");
        auto v = peer.text("SELECT " + column + " FROM transcriptions ORDER BY id DESC LIMIT 1");
        return v.value_or("<null>");
    }

    std::string prompt_of_last_call() {
        auto calls = rig_.transcriber->calls();
        return calls.empty() ? "<none>" : calls.back().options.prompt;
    }

    bool emitted(const std::string& name) {
        for (const auto& e : rig_.app->events()) {
            if (e.name == name) {
                return true;
            }
        }
        return false;
    }

    DictationRig rig_;
};

TEST_F(PipelineTest, AnEnabledProfileShapesThePromptTheTextAndTheRow) {
    AppProfileRow p = editor_profile();
    p.prompt_template = "  Write in British English.  ";
    p.preferred_model = " fast-model ";
    p.postprocess_mode = "plain";
    p.phonetic_match = false;
    store_profile(p);

    auto text = rig_.dictate("**jon** shipped it", 24000);
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(text.value(), "John shipped it.");
    EXPECT_EQ(rig_.pasted(), std::vector<std::string>{"John shipped it."});
    EXPECT_EQ(prompt_of_last_call(), "Write in British English. Acme Kubernetes Quorvel John");
    EXPECT_EQ(rig_.transcriber->calls().back().options.language, "en");
    EXPECT_EQ(rig_.transcriber->calls().back().options.beam_size, 5);
    EXPECT_FALSE(rig_.transcriber->calls().back().options.temperature.has_value());

    EXPECT_EQ(rig_.history_rows(), 2);
    EXPECT_EQ(last_row("raw_text"), "**jon** shipped it");
    EXPECT_EQ(last_row("cleaned_text"), "John shipped it.");
    EXPECT_EQ(last_row("app_bundle_id"), "Editor");
    EXPECT_EQ(last_row("app_title"), "notes.txt - Editor");
    EXPECT_EQ(last_row("model"), " fast-model ");
    EXPECT_EQ(last_row("duration_ms"), "1500");
    EXPECT_EQ(last_row("source"), "local");
    EXPECT_EQ(last_row("audio_path"), "<null>");
    ASSERT_EQ(rig_.watchers().size(), 1u);
    EXPECT_EQ(rig_.watchers()[0].name, "autolearn-watcher");
}

TEST_F(PipelineTest, TheModelNameIsTheProfilesUnlessBlank) {
    struct Case {
        std::optional<std::string> preferred;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "cloud-indic-v1"}, {"   ", "cloud-indic-v1"}, {"", "cloud-indic-v1"}, {" m ", " m "}};
    for (const Case& c : cases) {
        AppProfileRow p = editor_profile();
        p.preferred_model = c.preferred;
        store_profile(p);
        ASSERT_TRUE(rig_.dictate("hello there"));
        EXPECT_EQ(last_row("model"), c.want);
    }
}

TEST_F(PipelineTest, ADisabledProfileCountsAsNoneAndTheDictationIsNotLogged) {
    AppProfileRow p = editor_profile();
    p.enabled = false;
    p.prompt_template = "Never used";
    p.preferred_model = "never";
    p.postprocess_mode = "plain";
    p.auto_apply_replacements = false;
    p.phonetic_match = false;
    store_profile(p);
    Settings s = rig_.settings;
    s.keep_audio_clips = true;
    rig_.use_settings(s);

    // Replacements run with the sound-alike pass ("jahn" sounds like jon),
    // the markdown stays, the learned words still enter the prompt.
    auto text = rig_.dictate("**jon** met jahn");
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(text.value(), "**John** met John.");
    EXPECT_EQ(prompt_of_last_call(), "Acme Kubernetes Quorvel John");
    EXPECT_EQ(rig_.pasted(), std::vector<std::string>{"**John** met John."});
    EXPECT_EQ(rig_.history_rows(), 1);
    EXPECT_FALSE(emitted("learning://changed"));
    EXPECT_TRUE(rig_.watchers().empty());
    EXPECT_EQ(rig_.clip_files(), 0u);
    EXPECT_TRUE(std::filesystem::exists(rig_.audio_dir()));
}

TEST_F(PipelineTest, AProfileWithoutAutoReplacementsKeepsTheWordsAsHeard) {
    AppProfileRow p = editor_profile();
    p.auto_apply_replacements = false;
    p.phonetic_match = true;
    store_profile(p);
    auto text = rig_.dictate("jon met jahn");
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(text.value(), "Jon met jahn.");
}

TEST_F(PipelineTest, WithoutAFrontmostApplicationThereAreNoTermsReplacementsOrAppFields) {
    rig_.windows->set(std::nullopt);
    auto text = rig_.dictate("jon shipped it");
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(text.value(), "Jon shipped it.");
    EXPECT_EQ(prompt_of_last_call(), "Acme");
    EXPECT_EQ(rig_.history_rows(), 2);
    EXPECT_EQ(last_row("app_bundle_id"), "<null>");
    EXPECT_EQ(last_row("app_title"), "<null>");
    // The watcher is handed the paste and declines it without an application.
    EXPECT_TRUE(rig_.watchers().empty());
}

TEST_F(PipelineTest, ClipboardInsteadCopiesTellsTheUserAndLogsWithoutAWatcher) {
    rig_.clipboard->set_text("earlier");
    rig_.transcriber->answer("send the invoice clipboard instead");
    ASSERT_TRUE(rig_.start());
    rig_.speak();
    rig_.app->clear();
    auto text = rig_.stop();
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(text.value(), "Send the invoice");
    EXPECT_EQ(rig_.clipboard->peek(), "Send the invoice");
    EXPECT_TRUE(rig_.keys->sent().empty());
    EXPECT_EQ(rig_.event_lines(),
              (std::vector<std::string>{R"(recording-state "Transcribing")",
                                        R"(transcription://final "Send the invoice")",
                                        "toast \"Copied to clipboard (skipped paste \u2014 said 'clipboard instead').\"",
                                        "learning://changed 1", R"(recording-state "Ready")"}));
    EXPECT_EQ(rig_.history_rows(), 2);
    EXPECT_TRUE(rig_.watchers().empty());
}

// The paste keystroke was not typed because the user still held a key (a
// toggle stop held long): the text stays on the clipboard, the dictation is
// kept in the history without a watcher (nothing was pasted for it to
// watch), and the user is told how to paste it once they let go of the keys
// (a notification shown while they hold them may be gone when they look).
TEST_F(PipelineTest, APasteHeldUpByAKeyLeavesTheTextOnTheClipboardAndSaysSoOnceTheKeysAreUp) {
    rig_.clipboard->set_text("earlier");
    rig_.transcriber->answer("send the invoice");
    rig_.keys->set_keys_held(true);
    ASSERT_TRUE(rig_.start());
    rig_.speak();
    rig_.app->clear();
    auto text = rig_.stop();
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(text.value(), "Send the invoice.");
    EXPECT_TRUE(rig_.keys->sent().empty());
    std::vector<std::string> events = {R"(recording-state "Transcribing")",
                                       R"(transcription://final "Send the invoice.")", "learning://changed 1",
                                       R"(recording-state "Ready")"};
    EXPECT_EQ(rig_.event_lines(), events) << "told while the keys are still held";
    rig_.state->recorder.desktop().text_transfer->restore_now();
    EXPECT_EQ(rig_.clipboard->peek(), "Send the invoice.");
    EXPECT_EQ(rig_.history_rows(), 2);
    EXPECT_TRUE(rig_.watchers().empty());

    rig_.keys->set_keys_held(false);
    events.push_back(
        "toast \"A key was still held down, so the text was not pasted. It is on the clipboard: paste it with "
        "Ctrl+V.\"");
    EXPECT_TRUE(test::wait_until([&] { return rig_.event_lines().size() >= events.size(); }, test::kEventLimit));
    EXPECT_EQ(rig_.event_lines(), events);
}

// A clipboard that lets a test act right before a given text is written.
class HookedClipboard final : public platform::Clipboard {
public:
    HookedClipboard(std::shared_ptr<platform::FakeClipboard> inner, std::string watched,
                    std::function<void()> before_watched)
        : inner_(std::move(inner)), watched_(std::move(watched)), before_watched_(std::move(before_watched)) {}
    Result<std::optional<std::string>> read_text() override {
        auto read = inner_->read_text();
        {
            std::lock_guard<std::mutex> g(mu_);
            ++reads_;
        }
        cv_.notify_all();
        return read;
    }
    Result<std::uint64_t> write_text(std::string_view text) override {
        if (text == watched_ && before_watched_) {
            std::exchange(before_watched_, nullptr)();
        }
        return inner_->write_text(text);
    }
    Status clear() override { return inner_->clear(); }
    bool fetched(std::uint64_t serial) override { return inner_->fetched(serial); }

    // Waits (briefly) until the clipboard has been read `count` times in all.
    void wait_for_reads(int count) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, 200ms, [&] { return reads_ >= count; });
    }

private:
    std::shared_ptr<platform::FakeClipboard> inner_;
    std::string watched_;
    std::function<void()> before_watched_;
    std::mutex mu_;
    std::condition_variable cv_;
    int reads_ = 0;
};

// The copy of "clipboard instead" is meant to stay; a selection capture
// starting meanwhile (the fix-up's, on another thread) must not put its
// earlier text back over it.
TEST(PipelineCopyInstead, ACopyRacingASelectionCaptureStaysOnTheClipboard) {
    auto fake = std::make_shared<platform::FakeClipboard>();
    fake->set_text("earlier");
    std::thread capturer;
    std::shared_ptr<HookedClipboard> clipboard;
    DictationDesktop desktop;
    clipboard = std::make_shared<HookedClipboard>(fake, "Send the invoice", [&] {
        // The capture starts just before the copy writes; give it the time
        // to read what it takes for the user's text.
        capturer = std::thread([&] { (void)desktop.text_transfer->capture_selection(); });
        clipboard->wait_for_reads(1);
    });
    TextTransfer::Timing timing;
    timing.capture_poll = 5ms;
    timing.capture_limit = 50ms;
    desktop = DictationDesktop::over(nullptr, clipboard, std::make_shared<platform::FakeKeySender>(),
                                     std::make_shared<platform::FakeFrontmostWindow>(), timing);
    test::FakeAppHandle app;

    EXPECT_TRUE(pipeline::copy_instead(app, desktop, "Send the invoice"));
    capturer.join();
    EXPECT_EQ(fake->peek(), "Send the invoice");
}

// Records the usage events the pipeline sends.
class UsageEvents {
public:
    struct Event {
        std::string name;
        std::string distinct_id;
        nlohmann::ordered_json properties;
    };
    UsageEvents() {
        analytics::set_sender([this](const std::string& name, const std::string& id, const nlohmann::ordered_json& p) {
            std::lock_guard<std::mutex> g(mu_);
            events_.push_back(Event{name, id, p});
            cv_.notify_all();
        });
    }
    ~UsageEvents() { analytics::set_sender(nullptr); }
    std::vector<Event> wait_for(std::size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, 5s, [&] { return events_.size() >= n; });
        return events_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

TEST_F(PipelineTest, OnlyASignedInUserWithTextSendsTheUsageEvent) {
    UsageEvents usage;
    ASSERT_TRUE(rig_.dictate("signed out here"));
    Settings s = rig_.settings;
    s.google_sub = "sub-123";
    s.language = "en";
    s.cloud_language = "hi-IN";
    s.cloud_mode = "translit";
    rig_.use_settings(s);
    ASSERT_TRUE(rig_.dictate(" "));
    ASSERT_TRUE(rig_.dictate("two  words\u00e9", 24000));

    auto events = usage.wait_for(1);
    std::this_thread::sleep_for(20ms);
    events = usage.wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "dictation_completed");
    EXPECT_EQ(events[0].distinct_id, "sub-123");
    EXPECT_EQ(events[0].properties,
              nlohmann::ordered_json::parse(
                  R"({"words":2,"chars":11,"duration_ms":1500,"language":"hi-IN","mode":"translit","engine":"cloud"})"));
}

TEST_F(PipelineTest, AnEmptyFinalTextIsAnnouncedButNeitherPastedNorLogged) {
    Settings s = rig_.settings;
    s.keep_audio_clips = true;
    rig_.use_settings(s);
    for (const std::string raw : {"  \n ", "Thank you."}) {
        SCOPED_TRACE(raw);
        rig_.transcriber->answer(raw);
        ASSERT_TRUE(rig_.start());
        rig_.speak();
        rig_.app->clear();
        auto text = rig_.stop();
        ASSERT_TRUE(text) << text.message();
        EXPECT_EQ(text.value(), "");
        EXPECT_EQ(rig_.event_lines(),
                  (std::vector<std::string>{R"(recording-state "Transcribing")", R"(transcription://final "")",
                                            R"(recording-state "Ready")"}));
        EXPECT_TRUE(rig_.keys->sent().empty());
        EXPECT_EQ(rig_.history_rows(), 1);
        EXPECT_EQ(rig_.clip_files(), 0u);
    }
}

TEST_F(PipelineTest, AKeptClipStaysWithItsRowAndGoesWhenNothingIsLogged) {
    Settings s = rig_.settings;
    s.keep_audio_clips = true;
    rig_.use_settings(s);
    ASSERT_TRUE(rig_.dictate("keep this one", 24000));
    const std::filesystem::path clip = last_row("audio_path");
    EXPECT_EQ(clip.parent_path(), rig_.audio_dir());
    ASSERT_TRUE(std::filesystem::exists(clip));
    EXPECT_EQ(std::filesystem::file_size(clip), 44u + 2u * 24000u);

    s.save_transcriptions = false;
    rig_.use_settings(s);
    ASSERT_TRUE(rig_.dictate("not this one"));
    EXPECT_EQ(rig_.clip_files(), 1u);
    EXPECT_EQ(rig_.history_rows(), 2);
}

TEST_F(PipelineTest, ADynamicSelectionSnippetCapturesTheSelectionForEveryDictation) {
    SnippetRow sig;
    sig.trigger = "my sig";
    sig.expansion = "[{{selection}} on {{date}}]";
    sig.is_dynamic = true;
    ASSERT_TRUE(rig_.db->upsert_snippet(sig, now()));
    rig_.select("Jane Doe");

    auto text = rig_.dictate("thanks my sig");
    ASSERT_TRUE(text) << text.message();
    EXPECT_NE(text.value().find("[Jane Doe on 2026-03-05]"), std::string::npos) << text.value();
    EXPECT_EQ(rig_.copies(), 1);
    // The capture put the user's clipboard back before the paste.
    ASSERT_TRUE(rig_.dictate("no snippet said"));
    EXPECT_EQ(rig_.copies(), 2);

    // The same expansion in a snippet that is not dynamic captures nothing.
    auto rows = rig_.db->list_snippets();
    ASSERT_TRUE(rows);
    for (const SnippetRow& r : rows.value()) {
        ASSERT_TRUE(rig_.db->delete_snippet(r.id));
    }
    sig.is_dynamic = false;
    ASSERT_TRUE(rig_.db->upsert_snippet(sig, now()));
    ASSERT_TRUE(rig_.dictate("thanks my sig"));
    EXPECT_EQ(rig_.copies(), 2);
}

TEST_F(PipelineTest, AFailedHistoryWriteKeepsTheTextAndTheClip) {
    Settings s = rig_.settings;
    s.keep_audio_clips = true;
    rig_.use_settings(s);
    {
        SqlitePeer peer(rig_.dir.path() / "quorvel.sqlite");
        peer.exec("DROP TABLE snippets; ALTER TABLE transcriptions RENAME TO transcriptions_gone;");
    }
    testing::internal::CaptureStderr();
    auto text = rig_.dictate("still pasted");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(text.value(), "Still pasted.");
    EXPECT_EQ(rig_.pasted(), std::vector<std::string>{"Still pasted."});
    EXPECT_NE(err.find("[quorvel] list_snippets failed: no such table: snippets\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[quorvel] Failed to log transcription: no such table: transcriptions\n"), std::string::npos)
        << err;
    EXPECT_FALSE(emitted("learning://changed"));
    EXPECT_TRUE(rig_.watchers().empty());
    EXPECT_EQ(rig_.clip_files(), 1u);
}

TEST(PipelineFormAware, FormatsForTheFocusedFieldAndLogsNoDictatedText) {
    int reads = 0;
    DictationRig rig([&](DictationDesktop& d) {
        d.read_field_hint = [&]() -> std::optional<forms::FieldHint> {
            ++reads;
            forms::FieldHint h;
            h.text_1 = "Phone number";
            return h;
        };
    });
    testing::internal::CaptureStdout();
    auto text = rig.dictate("five five five one two three four five six seven");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(text.value(), "555-123-4567");
    EXPECT_EQ(reads, 1);
    // The line names the kind and the lengths, never the number itself.
    const std::size_t at = out.find("[quorvel] form-aware:");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at, out.find('\n', at) - at), "[quorvel] form-aware: kind=phone (49 chars -> 12 chars)");

    // Switched off, the reader is not asked and the text stays as said.
    Settings s = rig.settings;
    s.form_aware_dictation = false;
    rig.use_settings(s);
    auto plain = rig.dictate("five five five");
    ASSERT_TRUE(plain) << plain.message();
    EXPECT_EQ(plain.value(), "Five five five.");
    EXPECT_EQ(reads, 1);
}

// ---- the watchers of successive dictations ----

// A rig whose watchers are kept to be run later, one after the other on the
// test's thread, in virtual time, reading `field` as the focused element.
struct HeldWatchers {
    std::string field;
    std::vector<std::function<void()>> tasks;
    std::chrono::steady_clock::time_point clock{};

    void hold_in(DictationDesktop& d) {
        d.auto_learn.spawn = [this](std::string, std::function<void()> task) {
            tasks.push_back(std::move(task));
            return ok_status();
        };
        d.auto_learn.read_focused_text = [this] {
            return Result<std::optional<FocusedText>>(std::optional<FocusedText>(FocusedText{field}));
        };
        d.auto_learn.clock = [this] { return clock; };
        d.auto_learn.sleep = [this](std::chrono::milliseconds ms) { clock += ms; };
    }
    // Runs the watcher of the `n`th dictation (from 0) to its end.
    void run(std::size_t n) {
        ASSERT_LT(n, tasks.size());
        testing::internal::CaptureStdout();
        tasks[n]();
        testing::internal::GetCapturedStdout();
    }
};

std::vector<std::pair<std::string, std::string>> learned_rows(Db& db) {
    auto rows = db.top_corrections_global(-1);
    EXPECT_TRUE(rows) << rows.message();
    std::vector<std::pair<std::string, std::string>> out;
    for (const CorrectionRow& row : rows ? rows.value() : std::vector<CorrectionRow>{}) {
        out.emplace_back(row.wrong, row.right);
    }
    return out;
}

// A chat box that empties itself on Enter, dictated into again and again
// within the minute: each earlier watcher then reads the next dictation
// where its own text stood. quorvel's own text is no edit: nothing is
// learned.
TEST(PipelineWatchers, DictationsIntoAFieldThatEmptiesItselfTeachNothing) {
    HeldWatchers held;
    DictationRig rig([&](DictationDesktop& d) { held.hold_in(d); });
    const std::vector<std::string> said = {"call me back at 5 tomorrow", "call me back at 8 tomorrow",
                                           "call me back at 14 tomorrow", "call me back at 2 tomorrow"};
    for (const std::string& words : said) {
        held.field.clear();  // sent with Enter
        auto text = rig.dictate(words);
        ASSERT_TRUE(text) << text.message();
        held.field = text.value();
    }
    ASSERT_EQ(rig.pasted().back(), "Call me back at 2 tomorrow.");
    ASSERT_EQ(held.tasks.size(), said.size());
    for (std::size_t n = 0; n < held.tasks.size(); ++n) {
        held.run(n);
    }
    EXPECT_EQ(learned_rows(*rig.db), (std::vector<std::pair<std::string, std::string>>{}));
    const std::vector<std::string> events = rig.app->event_names();
    EXPECT_EQ(std::count(events.begin(), events.end(), "auto-learn://applied"), 0);
}

// A later dictation into another application leaves the earlier watcher
// learning from the user's edit.
TEST(PipelineWatchers, ADictationIntoAnotherApplicationLeavesTheWatcherLearning) {
    HeldWatchers held;
    DictationRig rig([&](DictationDesktop& d) { held.hold_in(d); });
    auto first = rig.dictate("call me back at 5 tomorrow");
    ASSERT_TRUE(first) << first.message();

    platform::WindowInfo terminal;
    terminal.id = 9;
    terminal.title = "Terminal";
    terminal.app_path = "/usr/bin/terminal";
    terminal.app_name = "Terminal";
    rig.windows->set(terminal);
    ASSERT_TRUE(rig.dictate("call me back at 8 tomorrow"));

    rig.windows->set(test::editor_window());
    held.field = "Call me back at 6 tomorrow.";
    held.run(0);
    EXPECT_EQ(learned_rows(*rig.db), (std::vector<std::pair<std::string, std::string>>{{"5", "6"}}));
}

// A paste that failed before its keystroke put nothing into the
// application: it does not stop the watcher of the paste before it, which
// learns the user's edit. One whose keystroke failed may have put its text
// there: the earlier watcher learns nothing from what it reads after it.
TEST(PipelineWatchers, APasteCountsOnlyOnceItsKeystrokeWasTried) {
    struct Case {
        const char* name;
        bool clipboard_fails;
        std::vector<std::pair<std::string, std::string>> learned;
    };
    const std::vector<Case> cases = {
        {"the clipboard could not be written", true, {{"5", "6"}}},
        {"the keystroke failed", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldWatchers held;
        DictationRig rig([&](DictationDesktop& d) { held.hold_in(d); });
        auto first = rig.dictate("call me back at 5 tomorrow");
        ASSERT_TRUE(first) << first.message();

        if (c.clipboard_fails) {
            rig.clipboard->set_write_error("the clipboard is out of reach");
        } else {
            rig.keys->set_error("the X server refused the keystroke");
        }
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rig.dictate("call me back at 8 tomorrow"));
        testing::internal::GetCapturedStderr();
        rig.clipboard->set_write_error(std::nullopt);
        rig.keys->set_error(std::nullopt);

        held.field = "Call me back at 6 tomorrow.";
        held.run(0);
        EXPECT_EQ(learned_rows(*rig.db), c.learned);
    }
}

}  // namespace
}  // namespace quorvel
