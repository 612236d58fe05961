// The automatic-learning watcher: its tick loop in virtual time with a
// scripted field reader, its start checks, and the matching helpers.
#include "recorder/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "learning/diff.hpp"
#include "learning/similar.hpp"
#include "support/fake_app_handle.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

using nlohmann::ordered_json;
using test::FakeAppHandle;
using ReadResult = Result<std::optional<FocusedText>>;

const AppContext kSlack{"slack", "Slack", "general"};

// One tick of the script: which application is frontmost, and what the
// field reader answers when the watcher reads.
struct Step {
    std::optional<std::string> focus = "slack";
    std::function<ReadResult()> read;
    // What happens on the desktop while the watcher sleeps before this tick.
    std::function<void()> before = nullptr;
    // Whether the user is dictating again at this tick.
    bool dictating = false;
};

Step field(std::string text) {
    return {"slack", [text] { return ReadResult(std::optional<FocusedText>(FocusedText{text})); }};
}
Step no_element() {
    return {"slack", [] { return ReadResult(std::optional<FocusedText>()); }};
}
Step read_error(std::string message) {
    return {"slack", [message] { return ReadResult(make_error(message)); }};
}
Step job_fails(std::string what) {
    return {"slack", [what]() -> ReadResult { throw std::runtime_error(what); }};
}
Step away(std::string key) { return {std::move(key), nullptr}; }
Step no_app() { return {std::nullopt, nullptr}; }
// A tick while the user dictates again, the field showing `text`.
Step dictating(std::string text) {
    Step step = field(std::move(text));
    step.dictating = true;
    return step;
}
// `step`, after `happened` took place on the desktop while the watcher slept.
Step after(std::function<void()> happened, Step step) {
    step.before = std::move(happened);
    return step;
}

struct WatchRun {
    std::string out;
    std::string err;
    int spawned = 0;
    int ticks = 0;           // sleeps taken
    long long elapsed_ms = 0;  // virtual time at the end
};

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Db::open_at(store_file().string());
        ASSERT_TRUE(opened) << opened.message();
        db_ = opened.value();
        app_ = std::make_shared<FakeAppHandle>();
    }

    std::int64_t dictation(const std::string& cleaned) {
        NewTranscription row;
        row.created_at = now();
        row.raw_text = cleaned;
        row.cleaned_text = cleaned;
        row.app_bundle_id = "slack";
        row.model = "cloud";
        row.source = "local";
        auto id = db_->insert_transcription(row);
        EXPECT_TRUE(id) << id.message();
        return id ? id.value() : 0;
    }

    // Schedules a watcher whose task runs at once on this thread, in virtual
    // time, against `script` (after its end: no focused text element in the
    // paste application).
    WatchRun watch(std::int64_t id, const std::string& pasted, std::vector<Step> script,
              std::optional<AppContext> ctx = kSlack, TaskSpawner spawner = nullptr) {
        struct State {
            std::vector<Step> script;
            std::atomic<int> ticks{0};
            std::atomic<long long> ms{0};
            int spawned = 0;
            const Step& step() const {
                static const Step fallback = no_element();
                const auto i = static_cast<std::size_t>(ticks.load() - 1);
                return i < script.size() ? script[i] : fallback;
            }
        };
        auto state = std::make_shared<State>();
        state->script = std::move(script);

        AutoLearnHooks hooks;
        hooks.read_focused_text = [state] { return state->step().read(); };
        hooks.current_context = [state]() -> std::optional<AppContext> {
            const Step& s = state->step();
            if (!s.focus) {
                return std::nullopt;
            }
            return AppContext{*s.focus, *s.focus + " app", std::nullopt};
        };
        hooks.dictation_under_way = [state] { return state->step().dictating; };
        hooks.clock = [state] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(state->ms); };
        hooks.sleep = [state](std::chrono::milliseconds d) {
            state->ms += d.count();
            ++state->ticks;
            if (const Step& s = state->step(); s.before) {
                s.before();
            }
        };
        hooks.pastes = pastes_;
        hooks.locate_paste = [this](std::string_view captured, const PasteInField& where) {
            ++diffs_;
            return paste_now(captured, where);
        };
        hooks.spawn = spawner ? spawner : [state](std::string, std::function<void()> task) {
            ++state->spawned;
            task();
            return ok_status();
        };

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        schedule_auto_correction_check(app_, db_, id, pasted, std::move(ctx), std::move(hooks));
        WatchRun run;
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        run.spawned = state->spawned;
        run.ticks = state->ticks;
        run.elapsed_ms = state->ms;
        return run;
    }

    std::vector<CorrectionRow> corrections() {
        auto rows = db_->top_corrections_global(-1);
        EXPECT_TRUE(rows) << rows.message();
        return rows ? rows.value() : std::vector<CorrectionRow>{};
    }

    // The learned rows as (wrong, right), sorted.
    std::vector<std::pair<std::string, std::string>> learned_pairs() {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const CorrectionRow& row : corrections()) {
            pairs.emplace_back(row.wrong, row.right);
        }
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }

    std::filesystem::path store_file() const { return dir_.path() / "store.sqlite"; }

    // The history row's final text; absent while the user's version was
    // never stored.
    std::optional<std::string> final_text(std::int64_t id) {
        test::SqlitePeer peer(store_file());
        return peer.text("SELECT final_text FROM transcriptions WHERE id = " + std::to_string(id));
    }

    // Dictations whose final text was set to something else.
    std::int64_t edited() {
        auto w = db_->usage_window(0);
        EXPECT_TRUE(w) << w.message();
        return w ? w->edited : -1;
    }

    test::TempDir dir_;
    std::shared_ptr<Db> db_;
    std::shared_ptr<FakeAppHandle> app_;
    // quorvel's pastes, shared by every watcher of the test.
    std::shared_ptr<PasteLedger> pastes_ = std::make_shared<PasteLedger>();
    // Character diffs of a read against the first read that showed the paste.
    std::atomic<int> diffs_{0};
};

std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) {
        out += l + "\n";
    }
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

const std::string kPaste = "please send the report to jon tomorrow morning at nine";
const std::string kEdited = "please send the report to John tomorrow morning at nine";
const std::string kSpawned = "[autolearn] watcher spawned (paste len=54 chars, target=slack)";

// ---- start checks ----

TEST_F(WatcherTest, StartChecksSkipWithOneLineOnStandardError) {
    AppProfileRow off;
    off.bundle_id = "notes";
    off.display_name = "Notes";
    off.enabled = false;
    ASSERT_TRUE(db_->upsert_app_profile(off));
    AppProfileRow on = off;
    on.bundle_id = "slack";
    on.enabled = true;
    ASSERT_TRUE(db_->upsert_app_profile(on));

    struct Case {
        std::string cleaned;
        std::optional<AppContext> ctx;
        std::string err;
    };
    const std::vector<Case> cases = {
        {kPaste, std::nullopt, "[autolearn] no paste_ctx — skipping watcher\n"},
        {" ok.\n", kSlack, "[autolearn] cleaned_text too short (3 chars) — skipping\n"},
        // Bytes, not characters: one accented letter is two bytes.
        {"\u3000éa\u3000", kSlack, "[autolearn] cleaned_text too short (3 chars) — skipping\n"},
        {kPaste, AppContext{"notes", "Notes", std::nullopt}, "[autolearn] profile notes has Learning disabled — skipping\n"},
    };
    for (const Case& c : cases) {
        WatchRun run = watch(1, c.cleaned, {}, c.ctx);
        EXPECT_EQ(run.err, c.err) << c.cleaned;
        EXPECT_EQ(run.out, "") << c.cleaned;
        EXPECT_EQ(run.spawned, 0) << c.cleaned;
    }
    EXPECT_TRUE(app_->events().empty());

    // Three accented letters are six bytes; an enabled profile lets it start.
    WatchRun run = watch(1, "éàü", {}, kSlack);
    EXPECT_EQ(run.spawned, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              "[autolearn] watcher spawned (paste len=3 chars, target=slack)");
}

TEST_F(WatcherTest, SpawnLineCountsCharactersOfTheUntrimmedText) {
    const std::string cleaned = " " + repeat("é", 70) + "\n";
    WatchRun run = watch(1, cleaned, {}, kSlack);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "[autolearn] watcher spawned (paste len=72 chars, target=slack)");
}

TEST_F(WatcherTest, AWatcherThatCannotStartIsReported) {
    WatchRun run = watch(1, kPaste, {}, kSlack,
                    [](std::string, std::function<void()>) { return Status(make_error("cannot start a thread: busy")); });
    EXPECT_EQ(run.out, lines({kSpawned}));
    EXPECT_EQ(run.err, "[autolearn] could not start the watcher: cannot start a thread: busy\n");
}

// ---- the tick loop ----

TEST_F(WatcherTest, WithoutAFocusedTextElementItTicksUntilTheDeadline) {
    WatchRun run = watch(dictation(kPaste), kPaste, {});
    std::vector<std::string> expected{kSpawned};
    for (int t = 1; t <= 40; ++t) {
        expected.push_back("[autolearn] tick " + std::to_string(t) + ": capture returned None (no focused text element)");
    }
    EXPECT_EQ(run.out, lines(expected));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.ticks, 40);
    EXPECT_EQ(run.elapsed_ms, 60'000);
    EXPECT_TRUE(app_->events().empty());
}

TEST_F(WatcherTest, TheProductionReaderReportsNoFocusedElement) {
    auto read = capture_focused_text();
    ASSERT_TRUE(read) << read.message();
    EXPECT_FALSE(read.value().has_value());
}

TEST_F(WatcherTest, AnchorRejectionsGiveUpOnTheFifthInARowWithAToast) {
    const std::string other = "totally unrelated field contents here";
    // A piece of the paste, not the paste's words.
    const std::string piece = kPaste.substr(0, 30) + "Jonathan";
    WatchRun run = watch(dictation(kPaste), kPaste,
                    {field(other), field(other), read_error("bus is down"), job_fails("reader crashed"), field(other),
                     field(other), field(piece), field(other), field(other), field(other), field(other), field(other),
                     field(kPaste)});
    const std::string captured_other = "captured 37 chars";
    const std::string captured_piece = "captured 38 chars";
    auto rejected = [](int n) {
        return "anchor guard rejected (" + std::to_string(n) +
               "/5) — captured doesn't contain a 18-char chunk of the paste";
    };
    EXPECT_EQ(run.out, lines({
                           kSpawned,
                           "[autolearn] tick 1: " + captured_other,
                           "[autolearn] tick 1: " + rejected(1),
                           "[autolearn] tick 2: " + captured_other,
                           "[autolearn] tick 2: " + rejected(2),
                           "[autolearn] tick 5: " + captured_other,
                           "[autolearn] tick 5: " + rejected(3),
                           "[autolearn] tick 6: " + captured_other,
                           "[autolearn] tick 6: " + rejected(4),
                           "[autolearn] tick 7: " + captured_piece,
                           "[autolearn] tick 8: " + captured_other,
                           "[autolearn] tick 8: " + rejected(1),
                           "[autolearn] tick 9: " + captured_other,
                           "[autolearn] tick 9: " + rejected(2),
                           "[autolearn] tick 10: " + captured_other,
                           "[autolearn] tick 10: " + rejected(3),
                           "[autolearn] tick 11: " + captured_other,
                           "[autolearn] tick 11: " + rejected(4),
                           "[autolearn] tick 12: " + captured_other,
                           "[autolearn] tick 12: " + rejected(5),
                           "[autolearn] giving up — `slack` doesn't expose editor text via UIA. Use the fix-up hotkey "
                           "to teach quorvel in this app.",
                       }));
    // Read failures are logged per tick and do not count as rejections.
    EXPECT_EQ(run.err, lines({
                           "[autolearn] tick 3: focused text read failed: bus is down",
                           "[autolearn] tick 4: focused text join failed: job failed: reader crashed",
                       }));
    EXPECT_EQ(run.ticks, 12);
    const auto events = app_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "toast");
    EXPECT_EQ(events[0].payload, "Auto-learn can't read text in Slack. Use the fix-up hotkey to teach quorvel edits there.");
    EXPECT_TRUE(corrections().empty());
}

TEST_F(WatcherTest, SettledEditIsLearnedWithBothEventsInOrder) {
    const std::int64_t id = dictation(kPaste);
    const std::string first_try = "please send the report to Jonn tomorrow morning at nine";
    const std::string in_field = "Hi team,\r\n" + kEdited + "\r\nthanks";
    WatchRun run = watch(id, kPaste,
                    {field(kPaste), field(first_try), field(first_try), field(in_field), field(in_field),
                     no_element(), field(in_field)});
    const std::string captured_edit = "captured 73 chars";
    EXPECT_EQ(run.out, lines({
                           kSpawned,
                           "[autolearn] tick 1: captured 54 chars",
                           "[autolearn] tick 2: captured 55 chars",
                           "[autolearn] tick 3: captured 55 chars",
                           "[autolearn] tick 3: idle tick 1/2",
                           "[autolearn] tick 4: " + captured_edit,
                           "[autolearn] tick 4: edits resumed, idle counter reset",
                           "[autolearn] tick 5: " + captured_edit,
                           "[autolearn] tick 5: idle tick 1/2",
                           "[autolearn] tick 6: capture returned None (no focused text element)",
                           "[autolearn] tick 7: " + captured_edit,
                           "[autolearn] tick 7: idle tick 2/2",
                           "[autolearn] tick 7: idle threshold reached (differs=true)",
                           "[autolearn] finalize: candidate matched (final_text len=55 chars)",
                           "[autolearn] finalize: diff produced 1 pair(s)",
                           "[quorvel] Auto-learned 1 correction(s) from edit in slack",
                       }));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.ticks, 7);

    const auto events = app_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "learning://changed");
    EXPECT_EQ(events[0].payload, 1);
    EXPECT_EQ(events[1].name, "auto-learn://applied");
    EXPECT_EQ(events[1].payload.dump(),
              R"({"count":1,"app":"Slack","sample_wrong":"jon","sample_right":"John"})");

    const auto rows = corrections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].wrong, "jon");
    EXPECT_EQ(rows[0].right, "John");
    EXPECT_EQ(rows[0].app_bundle_id, "slack");
    EXPECT_EQ(rows[0].source, "auto");
    EXPECT_EQ(edited(), 1);
}

TEST_F(WatcherTest, SettledFieldEqualToThePasteBeyondSpacingEndsWithoutLearning) {
    const std::string spaced = "please  send the report\nto jon tomorrow morning at nine ";
    WatchRun run = watch(dictation(kPaste), kPaste, {field(spaced), field(spaced), field(spaced), field(kEdited)});
    EXPECT_NE(run.out.find("[autolearn] tick 3: idle threshold reached (differs=false)\n"), std::string::npos);
    EXPECT_EQ(run.out.find("finalize"), std::string::npos);
    EXPECT_EQ(run.ticks, 3);
    EXPECT_TRUE(app_->events().empty());
    EXPECT_EQ(edited(), 0);
}

TEST_F(WatcherTest, LeavingTheAppWithAPendingEditFinalizesAtOnce) {
    WatchRun run = watch(dictation(kPaste), kPaste, {field(kEdited), away("firefox")});
    EXPECT_EQ(run.out, lines({
                           kSpawned,
                           "[autolearn] tick 1: captured 55 chars",
                           "[autolearn] tick 2: focus is in Some(\"firefox\") (paste was in slack); waiting for "
                           "return or finalize",
                           "[autolearn] tick 2: have a pending edit, finalizing now",
                           "[autolearn] finalize: candidate matched (final_text len=55 chars)",
                           "[autolearn] finalize: diff produced 1 pair(s)",
                           "[quorvel] Auto-learned 1 correction(s) from edit in slack",
                       }));
    EXPECT_EQ(run.ticks, 2);
    EXPECT_EQ(app_->event_names(), (std::vector<std::string>{"learning://changed", "auto-learn://applied"}));
}

TEST_F(WatcherTest, ASpacingOnlyEditKeepsWaitingAndTheDeadlineFinalizesWithoutADiffersTest) {
    const std::string spaced = "please send  the report to jon tomorrow morning at nine";
    WatchRun run = watch(dictation(kPaste), kPaste, {field(spaced), no_app(), away("quorvel\"s \\ \t")});
    EXPECT_EQ(run.ticks, 40);
    EXPECT_NE(run.out.find("[autolearn] tick 2: focus is in None (paste was in slack); waiting for return or "
                           "finalize\n[autolearn] tick 3: focus is in Some(\"quorvel\\\"s \\\\ \\t\") (paste was in "
                           "slack); waiting for return or finalize\n[autolearn] tick 4: capture"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("finalizing now"), std::string::npos);
    // At the deadline the pending edit goes to the finalize step as it is.
    EXPECT_TRUE(run.out.ends_with(
        "[autolearn] tick 40: capture returned None (no focused text element)\n"
        "[autolearn] finalize: candidate_edited_text returned None (ratio < 0.85 or no plausible substring)\n"));
    EXPECT_TRUE(app_->events().empty());
}

TEST_F(WatcherTest, EditsThatNeverSettleAreLearnedAtTheDeadline) {
    const std::string a = kEdited;
    const std::string b = "please send the report to John tomorrow morning at nine!";
    std::vector<Step> script;
    for (int i = 0; i < 20; ++i) {
        script.push_back(field(b));
        script.push_back(field(a));
    }
    script.push_back(field(b));  // never read: the deadline comes first
    WatchRun run = watch(dictation(kPaste), kPaste, script);
    EXPECT_EQ(run.ticks, 40);
    EXPECT_EQ(run.elapsed_ms, 60'000);
    EXPECT_TRUE(run.out.ends_with("[autolearn] finalize: candidate matched (final_text len=55 chars)\n"
                                  "[autolearn] finalize: diff produced 1 pair(s)\n"
                                  "[quorvel] Auto-learned 1 correction(s) from edit in slack\n"));
    EXPECT_EQ(app_->event_names(), (std::vector<std::string>{"learning://changed", "auto-learn://applied"}));
}

TEST_F(WatcherTest, CaptureLineCountsCharactersNotBytes) {
    const std::string pasted = repeat("ö", 40);
    const std::string captured = repeat("ö", 90) + "\n";
    WatchRun run = watch(dictation(pasted), pasted, {field(captured), away("x")});
    EXPECT_NE(run.out.find("[autolearn] tick 1: captured 91 chars\n"), std::string::npos) << run.out;
}

// What the user dictated or typed never reaches a log, whichever way the
// run ends: each case names the line that shows how far it got.
TEST_F(WatcherTest, NoLogLineHoldsThePastedOrCapturedText) {
    const std::string pasted = "Ottoline Quimby owes crowns for the zephyr lanterns";
    const std::string edited = "Ottoline Quimbey owes crowns for the zephyr lanterns";
    const std::string in_field = "Dearest Wilhelmina,\n" + edited + "\nFondly, Barnabus";
    const std::string unrelated = "Marmaduke juggles kumquats beneath Vesuvius";
    const std::string short_paste = "Ottoline loves zephyrlanterns today";  // half is 17
    const std::string grown = "Ottoline loves zephyrlanternsmiths today";
    const std::vector<std::string> secrets = {"Ottoline",   "Quimb",    "crowns",    "zephyr",  "lantern",
                                              "Wilhelmina", "Barnabus", "Marmaduke", "kumquats", "Vesuvius"};
    struct Case {
        std::string name;
        std::string pasted;
        std::vector<Step> script;
        std::string reached;
    };
    const std::vector<Case> cases = {
        {"learned", pasted, {field(in_field), field(in_field), field(in_field)},
         "[autolearn] finalize: candidate matched (final_text len=52 chars)\n"
         "[autolearn] finalize: diff produced 1 pair(s)\n"
         "[quorvel] Auto-learned 1 correction(s) from edit in slack\n"},
        {"learned on leaving", pasted, {field(in_field), away("firefox")},
         "[autolearn] tick 1: captured 89 chars\n"},
        {"long pair", short_paste, {field(grown), field(grown), field(grown)},
         "[autolearn] finalize: longest-pair-half guard rejected (pair of 14 -> 19 chars exceeds half=17)\n"},
        {"gave up", pasted, std::vector<Step>(5, field(unrelated)), "[autolearn] giving up — `slack`"},
    };
    for (const Case& c : cases) {
        app_->clear();
        WatchRun run = watch(dictation(c.pasted), c.pasted, c.script);
        EXPECT_NE(run.out.find(c.reached), std::string::npos) << c.name << "\n" << run.out;
        for (const std::string& secret : secrets) {
            EXPECT_EQ(run.out.find(secret), std::string::npos) << c.name << ": " << secret << "\n" << run.out;
            EXPECT_EQ(run.err.find(secret), std::string::npos) << c.name << ": " << secret << "\n" << run.err;
        }
    }
    // The runs did learn, so the text went through every step that logs.
    const auto rows = corrections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].wrong, "Quimby");
    EXPECT_EQ(rows[0].right, "Quimbey");
    EXPECT_EQ(rows[0].count, 2);
}

// Text the field held before the paste is not the user's edit of it: the
// paste lands after "typed: " (or between other text), and only what the
// user changes inside it is learned, with the edited dictation alone as the
// row's final text.
TEST_F(WatcherTest, TextAroundThePasteIsNotLearnedAndEditsInsideItAre) {
    const std::string before = "typed: ";
    const std::string after = "\n\nKind regards, Ann";
    struct Case {
        std::string name;
        std::vector<Step> script;
        std::string reached;                     // a line the run writes
        std::optional<std::string> final_text;  // the row's, when learned
    };
    const std::vector<Case> cases = {
        {"left alone",
         {field(before + kPaste), field(before + kPaste), field(before + kPaste)},
         "[autolearn] tick 3: idle threshold reached (differs=false)\n",
         std::nullopt},
        {"left alone, then the user leaves the application",
         {field(before + kPaste), away("firefox"), field(before + kPaste), field(before + kPaste)},
         "[autolearn] tick 4: idle threshold reached (differs=false)\n",
         std::nullopt},
        {"text on both sides, left alone",
         {field(before + kPaste + after), field(before + kPaste + after), field(before + kPaste + after)},
         "[autolearn] tick 3: idle threshold reached (differs=false)\n",
         std::nullopt},
        {"a word fixed inside the paste",
         {field(before + kPaste), field(before + kEdited), field(before + kEdited), field(before + kEdited)},
         "[autolearn] finalize: candidate matched (final_text len=55 chars)\n", kEdited},
        {"a word fixed with text on both sides",
         {field(before + kPaste + after), field(before + kEdited + after), field(before + kEdited + after),
          field(before + kEdited + after)},
         "[autolearn] finalize: candidate matched (final_text len=55 chars)\n", kEdited},
        {"the first word of the paste fixed",
         {field(before + kPaste), field(before + "Please" + kPaste.substr(6)), field(before + "Pleased" + kPaste.substr(6)),
          field(before + "Pleased" + kPaste.substr(6)), field(before + "Pleased" + kPaste.substr(6))},
         "[quorvel] Auto-learned 1 correction(s) from edit in slack\n", "Pleased" + kPaste.substr(6)},
        // The first read came before the paste arrived: the surroundings
        // come from the first read that shows the paste.
        {"read before the paste arrived, then a word fixed",
         {field(before), field(before + kPaste), field(before + kEdited), field(before + kEdited),
          field(before + kEdited)},
         "[quorvel] Auto-learned 1 correction(s) from edit in slack\n", kEdited},
        {"a word fixed, then the user leaves the application",
         {field(before + kPaste), field(before + kEdited), away("firefox")},
         "[autolearn] tick 3: have a pending edit, finalizing now\n", kEdited},
    };
    for (const Case& c : cases) {
        app_->clear();
        const std::int64_t id = dictation(kPaste);
        WatchRun run = watch(id, kPaste, c.script);
        EXPECT_NE(run.out.find(c.reached), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_EQ(final_text(id), c.final_text) << c.name;
        if (c.final_text) {
            EXPECT_EQ(app_->event_names(), (std::vector<std::string>{"learning://changed", "auto-learn://applied"}))
                << c.name;
        } else {
            EXPECT_EQ(run.out.find("[autolearn] finalize"), std::string::npos) << c.name << "\n" << run.out;
            EXPECT_TRUE(app_->events().empty()) << c.name;
        }
    }
    // Only the fixed words were learned, never the text around the paste.
    std::vector<std::pair<std::string, std::string>> learned;
    for (const CorrectionRow& row : corrections()) {
        learned.emplace_back(row.wrong, row.right);
    }
    std::sort(learned.begin(), learned.end());
    EXPECT_EQ(learned, (std::vector<std::pair<std::string, std::string>>{{"jon", "John"}, {"please", "Pleased"}}));
}

// What the user types right before the pasted text's first word or right
// after its last is their next words, not an edit of the dictation,
// whether it came before the watcher's first read or after it, and so is
// text glued on at punctuation ("keyboard.abc"); an edit inside the paste
// next to such words is still learned, alone. Letters joined straight onto
// an edge word make another word, an edit of that word, learned whole.
TEST_F(WatcherTest, WordsTypedRightBeforeOrAfterThePasteAreNotLearned) {
    const std::string hello = "Hello from the keyboard.";
    struct Case {
        std::string name;
        std::string pasted;
        std::vector<std::string> reads;
        std::optional<std::string> final_text;  // the row's, when learned
    };
    const std::vector<Case> cases = {
        {"typed straight after", hello, {hello, hello + "abc", hello + "abc", hello + "abc"}, std::nullopt},
        {"typed straight after, before the first read", hello, {hello + "abc", hello + "abc", hello + "abc"},
         std::nullopt},
        {"a word typed before, glued on at punctuation", hello,
         {hello, "Re:" + hello, "Re:" + hello, "Re:" + hello}, std::nullopt},
        {"a stray letter before", hello, {hello, "a" + hello, "a" + hello, "a" + hello}, "a" + hello},
        // Read so before the paste was: the paste landed against the letter.
        {"a stray letter before, before the first read", hello, {"a" + hello, "a" + hello, "a" + hello},
         std::nullopt},
        {"the paste's own first letter typed again", hello, {hello, "H" + hello, "H" + hello, "H" + hello},
         "H" + hello},
        {"glued onto a paste without a closing mark", kPaste,
         {kPaste, kPaste + "ly", kPaste + "ly", kPaste + "ly"}, kPaste + "ly"},
        {"words on both sides", kPaste,
         {"So " + kPaste + ". Thanks", "So " + kPaste + ". Thanks", "So " + kPaste + ". Thanks"}, std::nullopt},
        {"a word fixed, then more typed straight after", kPaste,
         {kPaste, kEdited + ", ok?", kEdited + ", ok?", kEdited + ", ok?"}, kEdited},
        {"a word fixed, with words typed before", kPaste,
         {kPaste, "Hi: " + kEdited, "Hi: " + kEdited, "Hi: " + kEdited}, kEdited},
    };
    for (const Case& c : cases) {
        app_->clear();
        const std::int64_t id = dictation(c.pasted);
        std::vector<Step> script;
        for (const std::string& read : c.reads) {
            script.push_back(field(read));
        }
        WatchRun run = watch(id, c.pasted, script);
        EXPECT_EQ(final_text(id), c.final_text) << c.name << "\n" << run.out;
        if (c.final_text) {
            EXPECT_EQ(app_->event_names(), (std::vector<std::string>{"learning://changed", "auto-learn://applied"}))
                << c.name;
        } else {
            EXPECT_NE(run.out.find("idle threshold reached (differs=false)"), std::string::npos)
                << c.name << "\n" << run.out;
            EXPECT_TRUE(app_->events().empty()) << c.name;
        }
    }
    std::vector<std::pair<std::string, std::string>> learned;
    for (const CorrectionRow& row : corrections()) {
        learned.emplace_back(row.wrong, row.right);
    }
    std::sort(learned.begin(), learned.end());
    EXPECT_EQ(learned, (std::vector<std::pair<std::string, std::string>>{
                           {"Hello", "HHello"}, {"Hello", "aHello"}, {"jon", "John"}, {"nine", "ninely"}}));
}

// Edits at the paste's first or last word are learned whole, as the user
// left them: never a piece of a word, never a typed word paired with a
// deleted word unlike it (which would put the other deleted words back).
// Where the guards of learning refuse an edit, nothing is learned.
TEST_F(WatcherTest, EditsAtThePastesEdgesAreLearnedInWholeWords) {
    struct Case {
        std::string pasted;
        std::string left;                        // in the field, settled
        std::optional<std::string> final_text;  // the row's, when learned
        std::vector<std::pair<std::string, std::string>> learned;
    };
    const std::string update = "thanks for the update on the report I will see you ";
    const std::vector<Case> cases = {
        {"please call me back at nine", "please call me back at ten", "please call me back at ten", {{"nine", "ten"}}},
        {"please call me back at nine.", "please call me back at ten", "please call me back at ten", {{"nine", "ten"}}},
        {"remind me to call the plumber about the leak", "Maria later to call the plumber about the leak",
         "Maria later to call the plumber about the leak", {{"remind me", "Maria later"}}},
        {update + "on the weekend", update + "soon", update + "soon", {{"on the weekend", "soon"}}},
        {"we should talk it over tomorrow at the old coffee shop", "we should talk it over tomorrow at Joe's",
         std::nullopt, {}},
        {"please send the report to jon to morrow", "please send the report to jon tomorrow",
         "please send the report to jon tomorrow", {{"to morrow", "tomorrow"}}},
        // Fixed, then the rest cut off: the fix is learned, the cut words
        // come back.
        {"please send the report to jon tomorrow morning", "please send the report to John",
         "please send the report to John tomorrow morning", {{"jon", "John"}}},
    };
    std::vector<std::pair<std::string, std::string>> all;
    for (const Case& c : cases) {
        app_->clear();
        const std::int64_t id = dictation(c.pasted);
        const WatchRun run = watch(id, c.pasted, {field(c.pasted), field(c.left), field(c.left), field(c.left)});
        EXPECT_EQ(final_text(id), c.final_text) << c.left << "\n" << run.out;
        all.insert(all.end(), c.learned.begin(), c.learned.end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(learned_pairs(), all);
}

// With the paste in the field twice, only the text outside both is known
// not to be the dictation's.
TEST_F(WatcherTest, APasteFoundTwiceLeavesOutOnlyTheTextOutsideBoth) {
    const std::string twice = "typed: " + kPaste + "\n" + kPaste;
    const std::string second_fixed = "typed: " + kPaste + "\n" + kEdited;
    const std::int64_t id = dictation(kPaste);
    WatchRun run = watch(id, kPaste, {field(twice), field(twice), field(twice)});
    EXPECT_NE(run.out.find("[autolearn] finalize: candidate_edited_text returned None"), std::string::npos)
        << run.out;
    EXPECT_TRUE(app_->events().empty());
    EXPECT_EQ(final_text(id), std::nullopt);

    // An edit of one of them, on a line of its own, is found as before.
    const std::int64_t again = dictation(kPaste);
    run = watch(again, kPaste, {field(twice), field(second_fixed), field(second_fixed), field(second_fixed)});
    EXPECT_EQ(final_text(again), kEdited) << run.out;
    ASSERT_EQ(corrections().size(), 1u);
    EXPECT_EQ(corrections()[0].wrong, "jon");
}

// ---- the cost of comparing ----

// `edit` on a line of its own below other text, the field `chars`
// characters long.
std::string long_field(std::size_t chars, const std::string& edit) {
    std::string filler = repeat("lorem ipsum ", static_cast<int>(chars / 12 + 1));
    filler.resize(chars - edit.size() - 1);
    return filler + "\n" + edit;
}

// A field is compared with the paste only up to 10,000 characters as read:
// a longer one holds no edit and costs no character diff, however long the
// watcher looks at it.
TEST_F(WatcherTest, AFieldOverTenThousandCharactersIsNeverDiffed) {
    struct Case {
        const char* name;
        std::size_t chars;  // of the edited field
        bool settles;       // in the application; else the user leaves it
        bool learned;
        int diffs;
    };
    const std::vector<Case> cases = {
        {"at the limit, settled", 10'000, true, true, 1},
        {"one over, settled", 10'001, true, false, 0},
        {"at the limit, left", 10'000, false, true, 1},
        {"one over, left", 10'001, false, false, 0},
    };
    for (const Case& c : cases) {
        diffs_ = 0;
        const std::string before = long_field(c.chars - 1, kPaste);
        const std::string edited = long_field(c.chars, kEdited);
        ASSERT_EQ(text::char_count(edited), c.chars);
        std::vector<Step> script{field(before), field(edited)};
        for (int i = 0; i < 38; ++i) {
            script.push_back(c.settles ? field(edited) : away("firefox"));
        }
        const std::int64_t id = dictation(kPaste);
        WatchRun run = watch(id, kPaste, script);
        EXPECT_EQ(final_text(id), c.learned ? std::optional<std::string>(kEdited) : std::nullopt) << c.name;
        EXPECT_EQ(diffs_, c.diffs) << c.name;
        if (c.settles) {
            EXPECT_NE(run.out.find(std::string("idle threshold reached (differs=") + (c.learned ? "true" : "false")),
                      std::string::npos)
                << c.name << "\n" << run.out;
        } else if (!c.learned) {
            // Waited for the user until the deadline, and let it go.
            EXPECT_EQ(run.ticks, 40) << c.name;
            EXPECT_EQ(run.out.find("finalizing now"), std::string::npos) << c.name;
            EXPECT_EQ(run.out.find("finalize:"), std::string::npos) << c.name;
        }
    }
}

// While the user is in another application the watcher checks its pending
// edit on every tick, and once more at the deadline: one diff for that one
// text.
TEST_F(WatcherTest, TheSameReadIsDiffedOnlyOnce) {
    const std::string spaced = "please send  the report to jon tomorrow morning at nine";
    std::vector<Step> script{field(kPaste), field(spaced)};
    for (int i = 0; i < 38; ++i) {
        script.push_back(away("firefox"));
    }
    WatchRun run = watch(dictation(kPaste), kPaste, script);
    EXPECT_EQ(run.ticks, 40);
    EXPECT_EQ(diffs_, 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("[autolearn] finalize: candidate_edited_text returned None (ratio < 0.85 or no "
                                  "plausible substring)\n"))
        << run.out;
}

// ---- quorvel's own later pastes ----

const std::string kFirst = "Call me back at 5 tomorrow.";
const std::string kNext = "Call me back at 8 tomorrow.";

// A field that empties itself after use (a chat box on Enter): once a read
// shows it blank, whatever it holds next is new text, typed by the user or
// pasted by quorvel, and no edit of the paste. quorvel's next paste is none
// either when no read caught the field blank, whether it came between two
// reads or during one.
TEST_F(WatcherTest, WhatAFieldHoldsAfterItEmptiedIsNotLearned) {
    auto paste_next = [this] { pastes_->note_paste("slack"); };
    struct Case {
        const char* name;
        std::vector<Step> script;
        int ticks;
        const char* ended_by;
    };
    const char* emptied = "[autolearn] tick 2: the field was emptied; what it holds from now on is new text";
    const char* pasted_again = "quorvel pasted into slack again; learning only from what was read before that paste";
    const std::vector<Case> cases = {
        {"typed by the user", {field(kFirst), field(""), field(kNext), field(kNext), field(kNext)}, 2, emptied},
        {"typed, the field read blank as white space",
         {field(kFirst), field(" \n"), field(kNext), field(kNext), field(kNext)}, 2, emptied},
        {"pasted by quorvel", {field(kFirst), field(""), after(paste_next, field(kNext)), field(kNext)}, 2, emptied},
        {"pasted between reads, no blank read", {field(kFirst), after(paste_next, field(kNext)), field(kNext)}, 2,
         pasted_again},
        {"pasted during a read, no blank read",
         {field(kFirst),
          {"slack",
           [paste_next] {
               paste_next();
               return ReadResult(std::optional<FocusedText>(FocusedText{kNext}));
           }},
          field(kNext)},
         2, pasted_again},
    };
    for (const Case& c : cases) {
        app_->clear();
        const std::int64_t id = dictation(kFirst);
        WatchRun run = watch(id, kFirst, c.script);
        EXPECT_EQ(run.ticks, c.ticks) << c.name << "\n" << run.out;
        EXPECT_NE(run.out.find(c.ended_by), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_EQ(run.out.find("finalize"), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_EQ(final_text(id), std::nullopt) << c.name;
        EXPECT_TRUE(app_->events().empty()) << c.name;
    }
    EXPECT_TRUE(corrections().empty());
}

// A field that stays blank is one the application hides, which the anchor
// guard gives up on with its message, unless a field of that application
// showed a paste before (the user sent the message before the first read):
// that one was emptied, and the watch ends quietly.
TEST_F(WatcherTest, AFieldThatStaysBlankIsToldUnreadableOnlyWhereNoPasteWasReadBefore) {
    const std::string blank_before_any = watch(dictation(kFirst), kFirst, std::vector<Step>(5, field(""))).out;
    EXPECT_NE(blank_before_any.find("anchor guard rejected (5/5)"), std::string::npos) << blank_before_any;
    ASSERT_EQ(app_->event_names(), std::vector<std::string>{"toast"});
    EXPECT_TRUE(is_auto_learn_unreadable_toast(app_->events()[0].payload.get<std::string>()));

    app_->clear();
    pastes_->note_paste_seen("slack");
    const std::int64_t id = dictation(kFirst);
    const std::string read_before = watch(id, kFirst, std::vector<Step>(5, field(""))).out;
    EXPECT_NE(read_before.find("anchor guard rejected (5/5)"), std::string::npos) << read_before;
    EXPECT_TRUE(app_->events().empty());
    EXPECT_EQ(final_text(id), std::nullopt);
}

// Sent before the first read (the first dictation into the application, so
// no paste was read there yet): a blank field then text without the whole
// paste in it is new text. The paste showing whole after a blank read goes
// on as usual.
TEST_F(WatcherTest, ABlankFirstReadThenOtherTextIsNewText) {
    const std::int64_t sent = dictation(kFirst);
    WatchRun run = watch(sent, kFirst, {field(""), field(kNext), field(kNext), field(kNext)});
    EXPECT_EQ(run.ticks, 2) << run.out;
    EXPECT_NE(run.out.find("[autolearn] tick 2: the field was emptied"), std::string::npos) << run.out;
    EXPECT_EQ(final_text(sent), std::nullopt);
    EXPECT_TRUE(app_->events().empty());

    // Also where a paste was read in the application before (the focus
    // passed an empty field of it).
    pastes_->note_paste_seen("slack");
    const std::int64_t late = dictation(kPaste);
    watch(late, kPaste, {field(""), field(kPaste), field(kEdited), field(kEdited), field(kEdited)});
    EXPECT_EQ(final_text(late), kEdited);
}

// The user deletes words of the paste and dictates again: while the next
// dictation records and transcribes, the field is not read, so the
// half-deleted text never settles; the next paste then ends the watch with
// nothing learned and the history row as it was.
TEST_F(WatcherTest, AFieldIsNotReadWhileTheUserDictatesAgain) {
    auto paste_next = [this] { pastes_->note_paste("slack"); };
    const std::string half_deleted = "please send the report to jon tomorrow morning at";
    const std::int64_t id = dictation(kPaste);
    WatchRun run = watch(id, kPaste,
                         {field(kPaste), field(half_deleted), dictating(half_deleted), dictating(half_deleted),
                          dictating(half_deleted), after(paste_next, field(half_deleted + " " + kFirst))});
    EXPECT_NE(run.out.find("[autolearn] tick 3: a dictation is under way; the field is read once it is over"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("idle"), std::string::npos) << run.out;
    EXPECT_EQ(final_text(id), std::nullopt);
    EXPECT_TRUE(app_->events().empty());
}

// An edit the watch read the same twice, before the field emptied or quorvel
// pasted again, is the user's: it is learned. One read only once may be an
// edit still under way (the user deleting words to dictate again): nothing
// is learned and the history row keeps its text.
TEST_F(WatcherTest, BeforeNewTextOnlyAnEditReadTheSameTwiceIsLearned) {
    auto paste_next = [this] { pastes_->note_paste("slack"); };
    const std::string half_deleted = "please send the report to jon tomorrow morning at";
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::optional<std::string> learned;
    };
    const std::vector<Case> cases = {
        {"deleting from the end, then a paste",
         {field(kPaste), field(half_deleted), after(paste_next, field(half_deleted + " " + kFirst))}, std::nullopt},
        {"an edit read once, then a paste",
         {field(kPaste), field(kEdited), after(paste_next, field(kEdited + " " + kFirst))}, std::nullopt},
        {"an edit read once, then the field emptied", {field(kPaste), field(kEdited), field("")}, std::nullopt},
        {"an edit read twice, then a paste",
         {field(kPaste), field(kEdited), field(kEdited), after(paste_next, field(kEdited + " " + kFirst))}, kEdited},
        {"an edit read twice, then the field emptied", {field(kPaste), field(kEdited), field(kEdited), field("")},
         kEdited},
    };
    for (const Case& c : cases) {
        app_->clear();
        const std::int64_t id = dictation(kPaste);
        WatchRun run = watch(id, kPaste, c.script);
        EXPECT_EQ(final_text(id), c.learned) << c.name << "\n" << run.out;
        const std::vector<std::string> told =
            c.learned ? std::vector<std::string>{"learning://changed", "auto-learn://applied"}
                      : std::vector<std::string>{};
        EXPECT_EQ(app_->event_names(), told) << c.name;
    }
    ASSERT_EQ(corrections().size(), 1u);
    EXPECT_EQ(corrections()[0].wrong, "jon");
    EXPECT_EQ(corrections()[0].right, "John");
}

// What the user leaves while deleting to dictate again is not learned: the
// paste with only its end cut off, however long it stood; an edit read only
// once when a dictation into the application was still under way at the
// end; an edit left standing, then changed otherwise than cut at its end.
// An edit left standing before the user deleted to dictate again is still
// learned, and so are an edit read once before a dictation into another
// application and a last word deleted, left so, and typed anew.
TEST_F(WatcherTest, WhatDeletingToDictateAgainLeavesIsNotLearned) {
    auto paste_next = [this] { pastes_->note_paste("slack"); };
    const std::string half_deleted = "please send the report to jon tomorrow morning at";
    const std::string retyped_end = "please send the report to jon tomorrow morning at five";
    const std::string edited_then_cut = "please send the report to John tomorrow morning";
    const std::string name_deleted = "please send the report to tomorrow morning at nine";
    const std::string half_typed = "please send the report to jon tomorrow morning at fi";
    const std::string signature = "\n--\nAda";
    Step dictating_elsewhere = away("firefox");
    dictating_elsewhere.dictating = true;
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::optional<std::string> learned;
    };
    const std::vector<Case> cases = {
        {"the deletion left standing, then a paste",
         {field(kPaste), field(half_deleted), field(half_deleted), after(paste_next, field(half_deleted + " " + kFirst))},
         std::nullopt},
        {"the deletion left standing, then the field emptied",
         {field(kPaste), field(half_deleted), field(half_deleted), field("")}, std::nullopt},
        {"the deletion left standing until the watch ends",
         {field(kPaste), field(half_deleted), field(half_deleted), field(half_deleted)}, std::nullopt},
        {"a dictation that pasted nothing, then the deletion settles",
         {field(kPaste), field(half_deleted), dictating(half_deleted), dictating(half_deleted), field(half_deleted),
          field(half_deleted), field(half_deleted)},
         std::nullopt},
        {"an edit read once, still dictating at the end",
         [] {
             std::vector<Step> script{field(kPaste), field(kEdited)};
             script.resize(60, dictating(kEdited));
             return script;
         }(),
         std::nullopt},
        {"a word deleted and left standing, then typed anew, read once, and the field emptied",
         {field(kPaste), field(name_deleted), field(name_deleted), field(kEdited), field("")}, std::nullopt},
        {"an edit read once, then a dictation into another application",
         {field(kPaste), field(kEdited), dictating_elsewhere, dictating_elsewhere, away("firefox")}, kEdited},
        {"an edit left standing, then its end deleted, then the user leaves",
         {field(kPaste), field(kEdited), field(kEdited), field(edited_then_cut), away("firefox")}, kEdited},
        {"an edit with its end deleted left standing",
         {field(kPaste), field(kEdited), field(edited_then_cut), field(edited_then_cut), field(edited_then_cut)},
         kEdited},
        {"an edit left standing, then the last word cut short, then the user leaves",
         {field(kPaste), field(kEdited), field(kEdited), field(kEdited.substr(0, kEdited.size() - 2)), away("firefox")},
         kEdited},
        {"an edit left standing before a signature, then its end deleted and a paste",
         {field(kPaste + signature), field(kEdited + signature), field(kEdited + signature),
          field(edited_then_cut + signature), after(paste_next, field(edited_then_cut + signature))},
         kEdited},
        // "evening" is no retyped "morning": the end rewritten, as typed.
        {"the last word kept changed, the words after it cut off, left standing",
         {field(kPaste), field("please send the report to jon tomorrow evening"),
          field("please send the report to jon tomorrow evening"),
          field("please send the report to jon tomorrow evening")},
         "please send the report to jon tomorrow evening"},
        {"an edit left standing, then cut back into its changed word, then a paste",
         {field(kPaste), field(retyped_end), field(retyped_end), field(half_typed), after(paste_next, field(half_typed))},
         std::nullopt},
        {"a word half typed left standing, then deleted, then a paste",
         {field(kPaste), field(half_typed), field(half_typed), field(half_deleted),
          after(paste_next, field(half_deleted + " " + kFirst))},
         std::nullopt},
        {"an edit read once, then once more after a dictation into the application, then a paste",
         {field(kPaste), field(kEdited), dictating(kEdited), field(kEdited), after(paste_next, field(kEdited))},
         std::nullopt},
        {"the last word deleted and left standing, then typed anew",
         {field(kPaste), field(half_deleted), field(half_deleted), field(half_deleted), field(half_deleted),
          field(retyped_end), field(retyped_end), field(retyped_end)},
         retyped_end},
        {"an edit left standing, then deleting to dictate again and a paste",
         {field(kPaste), field(kEdited), field(kEdited), field(edited_then_cut),
          after(paste_next, field(edited_then_cut + " " + kFirst))},
         kEdited},
        {"the last word deleted and typed anew",
         {field(kPaste), field(half_deleted), field(retyped_end), field(retyped_end), field(retyped_end)},
         retyped_end},
    };
    for (const Case& c : cases) {
        app_->clear();
        const std::int64_t id = dictation(kPaste);
        WatchRun run = watch(id, kPaste, c.script);
        EXPECT_EQ(final_text(id), c.learned) << c.name << "\n" << run.out;
    }
    std::vector<std::pair<std::string, std::string>> learned;
    for (const CorrectionRow& row : corrections()) {
        learned.emplace_back(row.wrong, row.right);
    }
    std::sort(learned.begin(), learned.end());
    EXPECT_EQ(learned, (std::vector<std::pair<std::string, std::string>>{
                           {"jon", "John"}, {"morning at nine", "evening"}, {"nine", "five"}}));
}

TEST(WithCutEndRestored, PutsBackOnlyWhatDeletingFromTheEndTook) {
    const std::string paste = "please send the report to jon tomorrow morning at nine";
    struct Case {
        std::string paste;
        std::string part;
        std::string restored;
    };
    const std::vector<Case> cases = {
        {paste, "please send the report to jon tomorrow morning at", paste},
        {paste, "please send the report to jon tomorrow morning at ", paste},
        {paste, "please send the report to jon tomorrow morn", paste},
        {paste, "", paste},
        {paste, "please send the report to John tomorrow morning", "please send the report to John tomorrow morning at nine"},
        {paste, "please send the report to John tomorrow mor", "please send the report to John tomorrow morning at nine"},
        {"Call me back at 5 tomorrow.", "Call me back at 5 tom", "Call me back at 5 tomorrow."},
        // A word fixed (retyped alike), then the words after it cut off.
        {"ask jon at nine", "ask John", "ask John at nine"},
        {"ask jon at nine", "ask John a", "ask John at nine"},
        {paste, "please send the report to jon tomorow", paste.substr(0, 30) + "tomorow morning at nine"},
        {paste, "please send the report to jon tomorr", paste},
        // Typed words unlike the deleted ones: the end rewritten, as typed.
        {paste, "please send the report to jon tomorrow evening", "please send the report to jon tomorrow evening"},
        {"I will see you on the weekend", "I will see you soon", "I will see you soon"},
        {"meet me at the old coffee shop", "meet me at Joe's", "meet me at Joe's"},
        {"see you to morrow", "see you tomorrow", "see you tomorrow"},
        {"call at five thirty", "call at 5:30", "call at 5:30"},
        {"the call is at nine", "the call is at 9am", "the call is at 9am"},
        {"one  two   three", "one", "one  two   three"},
        // Words that replace the paste's last ones, or come after them.
        {paste, "please send the report to jon tomorrow morning at five", "please send the report to jon tomorrow morning at five"},
        {paste, "please send the report to jon tomorrow morning at ten", "please send the report to jon tomorrow morning at ten"},
        {paste, "please send the report to jon tomorrow morning at nineteen",
         "please send the report to jon tomorrow morning at nineteen"},
        {paste, paste + " sharp", paste + " sharp"},
        {paste, paste, paste},
        {paste, "please send the report to John tomorrow morning at nine", "please send the report to John tomorrow morning at nine"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with_cut_end_restored(c.paste, c.part), c.restored) << '"' << c.part << '"';
    }
}

// A paste under way into the application (begun, not yet ended) makes a
// read that ends meanwhile unusable; one that failed counts as no paste.
TEST_F(WatcherTest, AReadDuringAPasteIsNotUsedAndAFailedPasteStopsNothing) {
    const std::int64_t id = dictation(kPaste);
    WatchRun run = watch(id, kPaste,
                         {field(kPaste), after([this] { pastes_->begin_paste("slack"); }, field(kFirst)),
                          after([this] { pastes_->end_paste("slack", false); }, field(kEdited)), field(kEdited),
                          field(kEdited)});
    EXPECT_NE(run.out.find("[autolearn] tick 2: quorvel is pasting into slack; this read is not used"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("pasted into slack again"), std::string::npos) << run.out;
    EXPECT_EQ(pastes_->pastes_into("slack"), 0u);
    EXPECT_EQ(final_text(id), kEdited);
}

// Only a paste into the watcher's application after its own one counts.
TEST_F(WatcherTest, PastesIntoOtherApplicationsOrBeforeItsOwnDoNotStopTheWatcher) {
    pastes_->note_paste("slack");
    pastes_->note_paste("slack");
    const std::int64_t id = dictation(kPaste);
    WatchRun run = watch(id, kPaste,
                         {field(kPaste), after([this] { pastes_->note_paste("firefox"); }, field(kEdited)),
                          field(kEdited), field(kEdited)});
    EXPECT_EQ(run.out.find("pasted into"), std::string::npos) << run.out;
    EXPECT_EQ(final_text(id), kEdited);
    EXPECT_EQ(app_->event_names(), (std::vector<std::string>{"learning://changed", "auto-learn://applied"}));
}

// ---- finalize ----

TEST_F(WatcherTest, FinalizeGuardsStoreNothing) {
    const std::string pasted =
        "the cat sat on the mat and the dog ran to the park while the bird sang in the tree by the old red barn "
        "near the big lake";
    struct Case {
        std::string captured;
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {"the cot sat on the mit and the dig ran to the perk while the bard sang in the trie by the eld red born "
         "near the bog lake",
         "[autolearn] finalize: pair count out of range (0..=8), skipping"},
        {"the cat sat on the mat and the dog ran to the park while the bird sang in the tree by the old red barn "
         "near the big lake",
         "[autolearn] finalize: candidate_edited_text returned None (ratio < 0.85 or no plausible substring)"},
    };
    const std::int64_t id = dictation(pasted);
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(try_finalize_auto_learn(*app_, *db_, id, pasted, c.captured, kSlack));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(out.ends_with(c.last_line + "\n")) << out;
    }

    // One side longer than half the paste (at least 8 characters).
    const std::string short_paste = "meet me at noon by the bridge";  // 29 characters: half is 14
    const std::string grown = "meet me at noon by the big old bridges";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(try_finalize_auto_learn(*app_, *db_, id, short_paste, grown, kSlack));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.ends_with(
        "[autolearn] finalize: longest-pair-half guard rejected (pair of 6 -> 15 chars exceeds half=14)\n"))
        << out;

    EXPECT_TRUE(app_->events().empty());
    EXPECT_TRUE(corrections().empty());
    EXPECT_EQ(edited(), 0);
}

TEST_F(WatcherTest, FinalizeSamplePairAndForgottenCorrections) {
    const std::string pasted = "ask jon and rob about the quarterly plan before friday";
    const std::int64_t id = dictation(pasted);

    // Longest right side in bytes wins ("Jöhn" has 5), not in characters.
    EXPECT_TRUE(try_finalize_auto_learn(*app_, *db_, id, pasted,
                                        "ask Jöhn and Robs about the quarterly plan before friday", kSlack));
    auto events = app_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, 2);
    EXPECT_EQ(events[1].payload.dump(),
              R"({"count":2,"app":"Slack","sample_wrong":"jon","sample_right":"Jöhn"})");

    // Equal lengths: the later pair. Only deletions: the first pair.
    app_->clear();
    EXPECT_TRUE(try_finalize_auto_learn(*app_, *db_, id, pasted,
                                        "ask Jan and Rab about the quarterly plan before friday", kSlack));
    EXPECT_EQ(app_->events().at(1).payload["sample_right"], "Rab");
    app_->clear();
    EXPECT_TRUE(try_finalize_auto_learn(*app_, *db_, id, pasted,
                                        "ask jon and about the quarterly plan friday", kSlack));
    EXPECT_EQ(app_->events().at(1).payload["sample_wrong"], "rob");

    // A forgotten correction is not learned again: nothing recorded, no event.
    for (const CorrectionRow& row : corrections()) {
        ASSERT_TRUE(db_->forget_correction(row.id, now()));
    }
    app_->clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(try_finalize_auto_learn(*app_, *db_, id, pasted,
                                         "ask Jöhn and Robs about the quarterly plan before friday", kSlack));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.ends_with("[autolearn] finalize: diff produced 2 pair(s)\n")) << out;
    EXPECT_TRUE(app_->events().empty());
}

TEST_F(WatcherTest, FinalizeStoreFailureIsLogged) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(try_finalize_auto_learn(*app_, *db_, 9999, kPaste, kEdited, kSlack));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quorvel] Auto-learn correction write failed: FOREIGN KEY constraint failed\n");
    EXPECT_TRUE(app_->events().empty());
}

// Cases beside the rules: what each read shows, what the history row keeps
// and which rows are learned. Only the user's own edit, in whole words.
TEST_F(WatcherTest, CasesBesideTheRulesLearnOnlyWhatTheUserDid) {
    auto paste_next = [this] { pastes_->note_paste("slack"); };
    auto reads = [](std::vector<std::string> texts) {
        std::vector<Step> script;
        for (std::string& t : texts) {
            script.push_back(field(std::move(t)));
        }
        return script;
    };
    const std::string at_ten = "please send the report to jon tomorrow morning at ten";
    struct Case {
        const char* name;
        std::string pasted;
        std::vector<Step> script;
        std::optional<std::string> final_text;
        std::vector<std::pair<std::string, std::string>> learned;
    };
    const std::vector<Case> cases = {
        {"a fixed word deleted back into", kPaste,
         reads({kPaste, kEdited, kEdited, "please send the report to Jo", "please send the report to Jo",
                "please send the report to Jo"}),
         std::nullopt, {}},
        {"a short common word spelled alike at the end", "we can all meet on the weekend, Ann and Bo",
         reads({"we can all meet on the weekend, Ann and Bo", "we can all meet one", "we can all meet one",
                "we can all meet one"}),
         std::nullopt, {}},
        {"the last word changed, then a new sentence", kPaste,
         reads({kPaste, at_ten + ". Thanks!", at_ten + ". Thanks!", at_ten + ". Thanks!"}), at_ten + ".",
         {{"nine", "ten"}}},
        {"the last word changed, then more words", kPaste,
         reads({kPaste, at_ten + " thanks", at_ten + " thanks", at_ten + " thanks"}), std::nullopt, {}},
        {"text glued on before at punctuation, the first word changed", kPaste,
         reads({"Re:" + kPaste, "Re:kindly" + kPaste.substr(6), "Re:kindly" + kPaste.substr(6),
                "Re:kindly" + kPaste.substr(6)}),
         "kindly" + kPaste.substr(6), {{"please", "kindly"}}},
        {"text glued on after at punctuation, the last word changed", kPaste,
         reads({kPaste + "--Ann", at_ten + "--Ann", at_ten + "--Ann", at_ten + "--Ann"}), at_ten, {{"nine", "ten"}}},
        {"an emoji glued on before, a word fixed", kPaste,
         reads({"\U0001F449" + kPaste, "\U0001F449" + kEdited, "\U0001F449" + kEdited, "\U0001F449" + kEdited}),
         kEdited, {{"jon", "John"}}},
        {"a fix that stood, then words typed on and a paste", kPaste,
         {field(kPaste), field(kEdited), field(kEdited), field(kEdited + " ok"),
          after(paste_next, field(kEdited + " ok " + kFirst))},
         kEdited, {{"jon", "John"}}},
        {"a fix read before the paste showed, then sent", kPaste,
         reads({kEdited, kEdited, "", "", "", "", "", ""}), kEdited, {{"jon", "John"}}},
        {"a fix read before the paste showed, words before it", kPaste,
         reads({"Hi Ann, " + kEdited, "Hi Ann, " + kEdited, "Hi Ann, " + kEdited}), kEdited, {{"jon", "John"}}},
        {"a short paste with an editor's capital and apostrophe, fixed, then sent", "let's meet jon at nine",
         reads({"Let\u2019s meet jon at nine.", "Let\u2019s meet John at nine.", "Let\u2019s meet John at nine.", ""}),
         "let's meet John at nine", {{"jon", "John"}}},
        {"a word typed before the first word, not alike to it", "yes I will come tonight with Ann",
         reads({"yes I will come tonight with Ann", "Yes, Bo, I will come tonight with Ann",
                "Yes, Bo, I will come tonight with Ann", "Yes, Bo, I will come tonight with Ann"}),
         std::nullopt, {}},
        {"text joined onto the last word after punctuation inside a word", "send the report to Ann by 5",
         reads({"send the report to Ann by 5", "send the report to Ann by 5:30", "send the report to Ann by 5:30",
                "send the report to Ann by 5:30"}),
         "send the report to Ann by 5:30", {{"5", "5:30"}}},
        {"a hyphen joined onto the first word", "mail the report to Ann today",
         reads({"mail the report to Ann today", "e-mail the report to Ann today", "e-mail the report to Ann today",
                "e-mail the report to Ann today"}),
         "e-mail the report to Ann today", {{"mail", "e-mail"}}},
        {"letters added to the last word", "tell jon I need to leave no",
         reads({"tell jon I need to leave no", "tell John I need to leave now", "tell John I need to leave now",
                "tell John I need to leave now"}),
         "tell John I need to leave now", {{"jon", "John"}, {"no", "now"}}},
    };
    std::vector<std::pair<std::string, std::string>> all;
    for (const Case& c : cases) {
        app_->clear();
        const std::int64_t id = dictation(c.pasted);
        const WatchRun run = watch(id, c.pasted, c.script);
        EXPECT_EQ(final_text(id), c.final_text) << c.name << "\n" << run.out;
        EXPECT_TRUE(std::none_of(app_->events().begin(), app_->events().end(),
                                 [](const auto& e) { return e.name == "toast"; }))
            << c.name;
        all.insert(all.end(), c.learned.begin(), c.learned.end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(learned_pairs(), all);
}

// ---- random edits ----

// Hundreds of random edits of a few sentences, each in several settings of
// the field, with a fixed seed. Whatever the watch learns must be the
// user's own edit in whole words: the row's final text is the words the
// user left where the paste stood (before the words they typed on), or,
// where the user only deleted the paste's end (the last word kept perhaps
// cut short, the words kept perhaps fixed), the paste with those fixes;
// nothing else, and nothing from words typed before or after the paste or
// from no edit. A one-word fix inside the paste, and a one-word change
// anywhere, are learned wherever learning's guards let them through; a cut
// end never is.
TEST_F(WatcherTest, RandomEditsLearnOnlyTheUsersOwnWholeWords) {
    const std::vector<std::string> sentences = {
        "please call me back at nine",
        "I will see you on the weekend",
        "remind me to call the plumber later today",
        "send the report to jon tomorrow morning",
        "we should meet at the old coffee shop",
        "the meeting moved to thursday afternoon",
        "can you check whether the invoice was paid",
        "let's grab lunch with maria next week",
        "don't forget the tickets for saturday",
        "let's meet jon at nine",
    };
    const std::vector<std::string> vocabulary = {"ten", "soon", "John", "Maria", "tomorrow", "5:30", "Joe's",
                                                 "email", "Friday", "quickly", "there", "9am", "café", "and",
                                                 "them", "then", "too", "one"};
    std::mt19937 rng(20261218);
    auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // A word retyped with one letter doubled or left out: a fix of its
    // spelling. Nothing for short words and words with other characters.
    auto fixed = [&](const std::string& word) -> std::optional<std::string> {
        if (word.size() < 4 || word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
            return std::nullopt;
        }
        const std::size_t at = 1 + pick(word.size() - 2);
        return pick(2) == 0 ? word.substr(0, at) + word[at] + word.substr(at) : word.substr(0, at) + word.substr(at + 1);
    };
    auto any_word = [&] { return vocabulary[pick(vocabulary.size())]; };
    auto join = [](const std::vector<std::string>& words) {
        std::string out;
        for (const std::string& w : words) {
            out += (out.empty() ? "" : " ") + w;
        }
        return out;
    };
    // Words compared as learning compares them, typography folded.
    // Typographic apostrophes written plainly.
    auto plain = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t from = i;
            const char32_t c = text::decode_next(s, i);
            out += c == U'\u2019' ? std::string("'") : std::string(s.substr(from, i - from));
        }
        return out;
    };
    // Words compared as learning compares them; only the first word's case
    // and the typography are left to the editor.
    auto words_of = [&](std::string_view s) {
        std::vector<std::string> out = tokenize(plain(s));
        if (!out.empty()) {
            out.front() = text::to_lower(out.front());
        }
        return out;
    };
    auto lower_words = [&](std::string_view s) {
        std::vector<std::string> out;
        for (const std::string& w : tokenize(plain(s))) {
            out.push_back(text::to_lower(w));
        }
        return out;
    };
    auto holds_run = [](const std::vector<std::string>& words, const std::vector<std::string>& run) {
        return run.empty() || std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
    };

    enum class Kind { None, Replace, Insert, Delete, Rewrite, FixThenCut, FixInside };
    enum class Setting { Settled, Altered, ThenEmptied, ThenLaterPaste, ThenNextWords };
    auto paste_next = [this] { pastes_->note_paste("slack"); };
    int cases = 0;
    int failed = 0;
    int middle_fixes = 0;
    int cut_ends = 0;
    for (int round = 0; round < 160; ++round) {
        const std::string sentence = sentences[pick(sentences.size())];
        std::vector<std::string> paste;
        for (const std::string_view w : text::split_white_space(sentence)) {
            paste.emplace_back(w);
        }
        const std::size_t n = paste.size();
        const auto kind = static_cast<Kind>(pick(7));
        std::vector<std::string> user = paste;
        // The paste with the user's fixes and the cut end put back, when
        // the edit only fixed words and cut the end.
        std::optional<std::vector<std::string>> cut_back;
        bool middle_fix = false;
        // An edit that must be learned as typed wherever the guards of
        // learning let it through, and one that must teach nothing.
        bool must_learn = false;
        bool nothing_to_learn = kind == Kind::None;
        const std::size_t count = 1 + pick(3);
        std::size_t at = pick(n);
        switch (kind) {
            case Kind::None:
                break;
            case Kind::Replace: {
                const std::size_t c = std::min(count, n - at);
                for (std::size_t k = 0; k < c; ++k) {
                    const std::optional<std::string> fix = pick(3) != 0 ? fixed(paste[at + k]) : std::nullopt;
                    user[at + k] = fix ? *fix : any_word();
                    middle_fix = c == 1 && at > 0 && at + 1 < n && fix;
                }
                // One word replaced, the first and the last included.
                must_learn = c == 1 && text::to_lower(user[at]) != text::to_lower(paste[at]);
                break;
            }
            case Kind::Insert: {
                at = pick(n + 1);
                std::vector<std::string> added;
                for (std::size_t k = 0; k < count; ++k) {
                    added.push_back(any_word());
                }
                user.insert(user.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
                // Words typed before the paste's first word or after its
                // last are the user's next words.
                nothing_to_learn = at == 0 || at == n;
                break;
            }
            case Kind::Delete: {
                const std::size_t c = std::min(count, n - at);
                user.erase(user.begin() + static_cast<std::ptrdiff_t>(at), user.begin() + static_cast<std::ptrdiff_t>(at + c));
                if (at + c == n) {
                    cut_back = paste;  // only the end cut off: nothing to learn
                }
                break;
            }
            case Kind::Rewrite: {
                const std::size_t c = std::min(count, n - at);
                std::vector<std::string> typed;
                for (std::size_t k = 0, m = 1 + pick(3); k < m; ++k) {
                    typed.push_back(any_word());
                }
                user.erase(user.begin() + static_cast<std::ptrdiff_t>(at), user.begin() + static_cast<std::ptrdiff_t>(at + c));
                user.insert(user.begin() + static_cast<std::ptrdiff_t>(at), typed.begin(), typed.end());
                break;
            }
            case Kind::FixInside: {
                // One word between the first and the last, spelled anew.
                std::vector<std::size_t> inside;
                for (std::size_t k = 1; k + 1 < n; ++k) {
                    if (fixed(paste[k])) {
                        inside.push_back(k);
                    }
                }
                if (!inside.empty()) {
                    const std::size_t k = inside[pick(inside.size())];
                    user[k] = *fixed(paste[k]);
                    middle_fix = true;
                }
                break;
            }
            case Kind::FixThenCut: {
                // The last `c` words: the first `kept` fixed, the rest cut off,
                // the last one kept perhaps cut short.
                const std::size_t c = std::min<std::size_t>(n - 1, 2 + pick(2));
                const std::size_t kept = 1 + pick(c - 1);
                std::vector<std::string> back = paste;
                user.resize(n - c + kept);
                const bool cut_short = paste[n - c + kept - 1].size() >= 4 && pick(2) == 0;
                bool all_fixes = true;
                for (std::size_t k = n - c; k < n - c + kept; ++k) {
                    if (cut_short && k + 1 == n - c + kept) {
                        // The last one only cut short, which the cut takes too.
                        user[k] = paste[k].substr(0, 1 + pick(paste[k].size() - 2));
                        continue;
                    }
                    const std::optional<std::string> fix = fixed(paste[k]);
                    all_fixes = all_fixes && fix;
                    user[k] = fix ? *fix : any_word();
                    back[k] = user[k];
                }
                if (all_fixes) {
                    cut_back = back;
                }
                break;
            }
        }
        const std::string pasted = join(paste);
        const std::string edited = join(user);
        const bool cut_end = kind == Kind::Delete && cut_back;
        const std::string head = std::vector<std::string>{"", "Hi team, ", "Note:\n"}[pick(3)];
        const std::string tail = std::vector<std::string>{"", "\n\nThanks, Ann", " (sent from my phone)"}[pick(3)];

        for (const Setting setting : {Setting::Settled, Setting::Altered, Setting::ThenEmptied, Setting::ThenLaterPaste,
                                      Setting::ThenNextWords}) {
            // An editor's own changes: typographic apostrophes, a capital at
            // the start, a final period, a doubled space.
            auto shown = [&](std::string text) {
                if (setting != Setting::Altered) {
                    return head + text + tail;
                }
                for (std::size_t p = text.find('\''); p != std::string::npos; p = text.find('\'', p)) {
                    text.replace(p, 1, "\u2019");
                }
                if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
                    text[0] = static_cast<char>(text[0] - 'a' + 'A');
                }
                if (const std::size_t sp = text.find(' '); sp != std::string::npos) {
                    text.insert(sp, " ");
                }
                return text + ".";
            };
            std::vector<Step> script{field(shown(pasted)), field(shown(edited)), field(shown(edited))};
            if (setting == Setting::ThenEmptied) {
                script.push_back(field(""));
            } else if (setting == Setting::ThenLaterPaste) {
                script.push_back(after(paste_next, field(shown(edited) + " Call me back at 5 tomorrow.")));
            } else if (setting == Setting::ThenNextWords) {
                // The user types on after the edit stood for a while.
                script.insert(script.end(), 3, field(shown(edited + " and then see you")));
            } else {
                script.push_back(field(shown(edited)));
            }
            app_->clear();
            const std::int64_t id = dictation(pasted);
            const WatchRun run = watch(id, pasted, script);
            const std::optional<std::string> stored = final_text(id);
            ++cases;

            std::vector<std::string> problems;
            if (stored) {
                const std::vector<std::string> got = words_of(*stored);
                const bool as_typed = got == words_of(edited);
                const bool put_back = cut_back && got == words_of(join(*cut_back));
                if (!as_typed && !put_back) {
                    problems.push_back("stored \"" + *stored + "\", neither the user's words nor the paste put back");
                }
                for (const CorrectionPair& pair : pairs_from_diff(pasted, *stored, 4)) {
                    if (!holds_run(lower_words(pasted), lower_words(pair.wrong)) ||
                        !holds_run(lower_words(put_back ? join(*cut_back) : edited), lower_words(pair.right))) {
                        problems.push_back("learned a piece: " + pair.wrong + " -> " + pair.right);
                    }
                    if (lower_words(pair.wrong) == lower_words(pair.right)) {
                        problems.push_back("learned the editor's typography: " + pair.wrong + " -> " + pair.right);
                    }
                }
                if (cut_end) {
                    problems.push_back("learned from a cut end");
                }
                if (nothing_to_learn) {
                    problems.push_back("learned the user's next words, or from no edit");
                }
            } else if (middle_fix && similar_ratio(pasted, edited) >= 0.85) {
                problems.push_back("a one-word fix inside the paste was not learned");
            } else if (must_learn && similar_ratio(pasted, edited) >= 0.85) {
                problems.push_back("a one-word change was not learned");
            }
            middle_fixes += middle_fix ? 1 : 0;
            cut_ends += cut_end ? 1 : 0;
            if (!problems.empty()) {
                ++failed;
                ADD_FAILURE() << "setting " << static_cast<int>(setting) << ", paste \"" << pasted << "\", edited \""
                              << edited << "\": " << problems.front() << "\n"
                              << run.out;
            }
        }
    }
    std::printf("random edits: %d cases, %d failed (%d one-word fixes inside, %d cut ends)\n", cases, failed,
                middle_fixes, cut_ends);
    EXPECT_GT(middle_fixes, 0);
    EXPECT_GT(cut_ends, 0);
}

TEST(AutoLearnApplied, SerializesItsKeysInOrder) {
    const AutoLearnApplied a{3, "Slack", "jon", "John"};
    EXPECT_EQ(a.serialize().dump(), R"({"count":3,"app":"Slack","sample_wrong":"jon","sample_right":"John"})");
}

// ---- matching helpers ----

TEST(HasSharedAnchor, Cases) {
    const std::string long_paste = "please send the report to jon tomorrow morning at nine";
    struct Case {
        std::string pasted;
        std::string captured;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"", "anything", false},
        {"hello there", " \n\u3000", false},
        // Fewer than 9 characters: the whole paste must be there.
        {"ok then", "well, ok then!", true},
        {"ok then", "ok  then", false},
        {"\u00A0ok then\u3000", "ok then", true},
        // Nine characters: one window of 8.
        {"abcdefghi", "xxabcdefghxx", true},
        {"abcdefghi", "bcdefghi", false},
        // Windows are cut by characters, not bytes.
        {repeat("é", 9), repeat("é", 8), true},
        {repeat("é", 9), repeat("é", 5), false},
        // A window counts with the spaces at its edges, exactly as cut:
        // 29 characters give windows of 9 every 4; " bbbb ccc" starts at 4.
        {"aaaa bbbb cccc dddd eeee ffff", "x bbbb cccx", true},
        {"aaaa bbbb cccc dddd eeee ffff", "x bbbb  cccx", false},
        // Windows of only whitespace are skipped.
        {"abcdefgh" + std::string(16, ' ') + "ijklmnop", "x" + std::string(20, ' ') + "y", false},
        {long_paste, "Hi,\nplease send the report to John tomorrow", true},
        {long_paste, "pleese sand thi riport ta jan tamorrow marning et nane", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_shared_anchor(c.pasted, c.captured), c.expected) << c.pasted << " | " << c.captured;
    }
}

TEST(NormalizeForMatch, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n\u3000", ""},
        {"  a \t b\n\nc  ", "a b c"},
        {"A,  b!", "A, b!"},
        {"a\u00A0b\u2003c\u2028d", "a b c d"},
        {"Ünïcode stays", "Ünïcode stays"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalize_for_match(in), out) << in;
    }
}

TEST(FindPaste, Cases) {
    struct Case {
        std::string pasted;
        std::string captured;
        std::optional<std::pair<std::size_t, std::size_t>> at;
    };
    const std::vector<Case> cases = {
        {"Hello this is a test.", "typed: Hello this is a test.", std::pair{7, 28}},
        {"Hello this is a test.", "Hello this is a test.", std::pair{0, 21}},
        {"Hello this is a test.", "a\nHello this is a test.\nb", std::pair{2, 23}},
        // The paste is looked for trimmed.
        {" Hello this is a test.\n", "typed: Hello this is a test.", std::pair{7, 28}},
        // Not there as pasted (not yet arrived, or already edited).
        {"Hello this is a test.", "typed: ", std::nullopt},
        {"Hello this is a test.", "typed: Hello this is a tost.", std::nullopt},
        {" \n", "typed: ", std::nullopt},
        // Twice: from the start of the first to the end of the last.
        {"Hello.", "a Hello. b Hello. c", std::pair{2, 17}},
        // Text glued onto either edge is the field's, where the field holds
        // the paste nowhere without glue: the paste landed against it.
        {"aa", "x aaa y", std::pair{3, 5}},
        {"Hello there", "typed:Hello theresa", std::pair{6, 17}},
        {"Hello there", "xHello there.", std::pair{1, 12}},
        {"\u00E9a", "\u00E9\u00E9a", std::pair{2, 5}},
        {"Hello there", "Re:Hello there.Thanks", std::pair{3, 14}},
        {"Hello there", "Re:Hello there. Hello there", std::pair{16, 27}},
        // As an editor shows it: typographic apostrophes, a capital at the
        // start, a period at the end, other spacing.
        {"let's meet at nine", "let\u2019s meet at nine", std::pair{0, 20}},
        {"please call me", "Please call me.", std::pair{0, 15}},
        {"please call me", "x please call   me y", std::pair{2, 18}},
        {"please call me.", "x please call me", std::pair{2, 16}},
        // A capital only at the paste's start.
        {"call me please", "call Me please", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<PasteInField> found = find_paste(c.pasted, c.captured);
        EXPECT_EQ(found ? std::optional(std::pair{found->begin, found->end}) : std::nullopt, c.at)
            << c.pasted << " | " << c.captured;
        if (found) {
            EXPECT_EQ(found->field, c.captured);
        }
    }
}

// A later read of the field against the read that first showed the paste
// (`before` + `pasted` + `after`): the part that stands where the paste
// stood.
TEST(PasteNow, Cases) {
    struct Case {
        std::string before;
        std::string pasted;
        std::string after;
        std::string captured;
        std::string expected;
    };
    const std::string hello = "Hello from the keyboard.";
    const std::vector<Case> cases = {
        {"typed: ", "Hello this is a test.", "", "typed: Hello this is a test.", "Hello this is a test."},
        {"Dear Ann,\n", "Hello there", "\nBest, Bo", "Dear Ann,\nHello there\nBest, Bo", "Hello there"},
        // Edits inside the paste are the paste's, at its edges too.
        {"typed: ", "Hello this is a test.", "", "typed: Hallo this is a test.", "Hallo this is a test."},
        {"typed:", "Hello there", "", "typed:Hallo there", "Hallo there"},
        {"", "please call me back at nine", "", "please call me back at ten", "please call me back at ten"},
        {"", "remind me to call the plumber", "", "Maria later to call the plumber", "Maria later to call the plumber"},
        {"Hi ", "I will see you on the weekend", "", "Hi I will see you soon", "I will see you soon"},
        {"", "tell the cat", "", "tell the dog", "tell the dog"},
        {"", "cat sat", "", "dog sat", "dog sat"},
        {"", hello, "", "Hello from the keyboards.", "Hello from the keyboards."},
        {"", hello, "", "Hello from the keyboard", "Hello from the keyboard"},
        // Whole words the user types right before the paste's first word or
        // right after its last are their next words. Text glued onto an
        // edge word comes with that word whole (learning reads the paste's
        // word in it as unchanged).
        {"", hello, "", hello + "abc", hello + "abc"},
        {"", hello, "", "a" + hello, "a" + hello},
        {"", hello, "", "Well. " + hello + " And more.", hello},
        {"typed: ", "Hello there", "", "typed: well Hello there", "Hello there"},
        {"", "Hello there", "", "Hello theresa", "Hello theresa"},
        {"Dear Ann,\n", "Hello there", "\nBest, Bo", "Dear Ann,\nHello there, Bo\nBest, Bo", "Hello there,"},
        // ... also where the new words repeat the paste's own first or last
        // words, so that they could as well stand inside.
        {"", "see you at nine", "", "see you at nine nine", "see you at nine"},
        {"", "see you at nine", "", "see you see you at nine", "see you at nine"},
        {"", hello, "", "H" + hello, "H" + hello},
        {"", hello, "", "He said " + hello, hello},
        {"", "cats.", "", "cats.s.", "cats.s."},
        {"Hi.\n", "Hello.", "", "Hi!\nHello.lo.", "Hello.lo."},
        // As an editor shows it.
        {"", "let's go", " now", "let\u2019s go now", "let\u2019s go"},
        // An edit inside and new words after it.
        {"", hello, "", "Hello from the keyboards. Next one", "Hello from the keyboards."},
        // The field's other text, changed or not, is not the paste's.
        {"Dear Ann, ", "Hello", "", "Dear Anna, Hello", "Hello"},
        {"typed: ", "Hello", "", "typed - Hello", "Hello"},
        {"typed: ", "Hello", "", "typos: Hello", "Hello"},
        {"", "Hello", " -- Best regards, Ann", "Hello -- Kind regards, Ann", "Hello"},
        {"", "Hello", " signed Ann", "Hello resigned Ann", "Hello"},
        {"caf\u00E9 ", "Hello", "", "caf\u00E8 Hello", "Hello"},
        {"", "Hello", " \u00E9", "Hello \u0169", "Hello"},
        {"\u00F6 ", "H\u00E9llo", " \u00F6", "\u00F6 H\u00E8llo \u00F6", "H\u00E8llo"},
        // The paste deleted: nothing is left.
        {"a ", "Hello", " b", "a  b", ""},
        {"a ", "Hello", " b", "", ""},
    };
    for (const Case& c : cases) {
        const std::optional<PasteInField> where = find_paste(c.pasted, c.before + c.pasted + c.after);
        ASSERT_TRUE(where) << c.before << "|" << c.pasted << "|" << c.after;
        EXPECT_EQ(paste_now(c.captured, *where), c.expected) << c.before << "|" << c.pasted << "|" << c.after
                                                            << " then " << c.captured;
    }
}

TEST(CandidateEditedText, Cases) {
    const std::string p = "tell jon the plan is fine";
    const std::string para = "first line of the txt here\nsecond line of the note";
    struct Case {
        std::string pasted;
        std::string captured;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", "tell Jon the plan is fine", std::nullopt},
        {" \n", "tell Jon the plan is fine", std::nullopt},
        {p, "  \r\n ", std::nullopt},
        // The whole field, trimmed.
        {p, "\n  tell Jon the plan is fine \n", "tell Jon the plan is fine"},
        // Same words as the paste: nothing to learn.
        {p, "tell  jon the\nplan is fine", std::nullopt},
        // One line of the field, split at carriage returns and line feeds.
        {p, "Hi all,\r\n  tell Jon the plan is fine\r\nBest, Ann", "tell Jon the plan is fine"},
        // Nothing similar enough.
        {p, "something else entirely was typed here", std::nullopt},
        // Highest ratio wins; on equal ratios the later candidate.
        {p, "tell Jon the plan is fine\ntell Jon the plan is fine, ok", "tell Jon the plan is fine"},
        {p, "tell Jon the plan is fine\ntell joN the plan is fine", "tell joN the plan is fine"},
        // A paragraph, split at two line feeds in a row.
        {"first line of the text here\nsecond line of the note",
         "Header line\n\n" + para + "\n\nFooter with other words", para},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(candidate_edited_text(c.pasted, c.captured), c.expected) << c.pasted << " | " << c.captured;
    }

    // The field may hold 10,000 characters, no more.
    const std::string filler = "\n" + repeat("z", 10'000 - 26);
    ASSERT_EQ(text::char_count("tell Jon the plan is fine" + filler), 10'000u);
    EXPECT_EQ(candidate_edited_text(p, "tell Jon the plan is fine" + filler), "tell Jon the plan is fine");
    EXPECT_EQ(candidate_edited_text(p, "tell Jon the plan is fine" + filler + "z"), std::nullopt);

    // Only the part that stands where the paste stood is searched; the
    // limit is the whole field's.
    const std::optional<PasteInField> typed = find_paste(p, "typed: " + p);
    EXPECT_EQ(candidate_edited_text(p, "typed: tell jon the plan is fine", typed), std::nullopt);
    EXPECT_EQ(candidate_edited_text(p, "typed: tell Jon the plan is fine", typed), "tell Jon the plan is fine");
    EXPECT_EQ(candidate_edited_text(p, "typed: tell Jon the plan is fine.Then", typed), "tell Jon the plan is fine");
    EXPECT_EQ(candidate_edited_text(p, "typed: \n", typed), std::nullopt);
    const std::string zs = repeat("z", 10'000) + " ";
    const std::optional<PasteInField> long_before = find_paste(p, zs + p);
    EXPECT_EQ(candidate_edited_text(p, zs + "tell Jon the plan is fine", long_before), std::nullopt);
}

}  // namespace
}  // namespace quorvel
