// The start of a fix-up: selection capture, recent-dictation search, JSON.
#include "learning/fixup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/db.hpp"
#include "db/json.hpp"
#include "support/store_fixture.hpp"
#include "util/clock.hpp"

namespace quorvel {
namespace {

using Captured = Result<CapturedSelection>;

CaptureSelectionFn selecting(std::optional<std::string> text) {
    return [text]() -> Captured { return CapturedSelection{text}; };
}

CurrentContextFn focused(std::optional<std::string> key) {
    return [key]() -> std::optional<AppContext> {
        if (!key) {
            return std::nullopt;
        }
        return AppContext{*key, *key, std::nullopt};
    };
}

class FixupTest : public test::StoreFixture {
protected:
    // A history row made `age` seconds ago.
    std::int64_t dictation(const std::string& cleaned, const std::optional<std::string>& app, std::int64_t age = 60) {
        return test::add_dictation(*db_, cleaned, app, now() - age);
    }

    Result<FixupStart> run(std::optional<std::string> app, std::optional<std::string> selection) {
        return start_fixup(*db_, focused(std::move(app)), selecting(std::move(selection)));
    }
};

TEST_F(FixupTest, NothingSelected) {
    dictation("hello there", "Slack");
    for (const std::optional<std::string>& selection :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \n\t "},
          std::optional<std::string>{"\u00A0\u2028\u3000"}}) {
        auto start = run("Slack", selection);
        ASSERT_TRUE(start) << start.message();
        EXPECT_TRUE(std::holds_alternative<FixupNoSelection>(start.value()));
        EXPECT_EQ(to_compact_json(to_json_value(start.value())), R"({"kind":"no-selection"})");
    }
}

// The copy keystroke was never typed (a key of the user's was still held
// down): the window says so instead of asking for a selection, even when
// the clipboard held a text that matches a dictation.
TEST_F(FixupTest, ACopyHeldUpByAKeyStillDownSaysWhy) {
    dictation("hello there", "Slack");
    auto start = start_fixup(*db_, focused("Slack"),
                             []() -> Captured { return CapturedSelection{std::string("hello there"), true}; });
    ASSERT_TRUE(start) << start.message();
    const auto* none = std::get_if<FixupNoSelection>(&start.value());
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->reason, std::optional<std::string>(kKeysHeldNoSelection));
    EXPECT_EQ(to_compact_json(to_json_value(start.value())),
              std::string(R"({"kind":"no-selection","reason":")") + kKeysHeldNoSelection + "\"}");
}

TEST_F(FixupTest, MatchesTheRecentDictationOfTheFocusedApplication) {
    const std::int64_t id = dictation("please send the report to jon tomorrow", "Slack");
    dictation("something else entirely", "Slack");
    // Selected as pasted and already edited a little, with blanks around it.
    auto start = run("Slack", "\u00A0 please send the report to John tomorrow\n");
    ASSERT_TRUE(start) << start.message();
    const auto* match = std::get_if<FixupMatch>(&start.value());
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->transcription.id, id);
    EXPECT_EQ(match->transcription.cleaned_text, "please send the report to jon tomorrow");
    EXPECT_EQ(match->selection, "please send the report to John tomorrow");

    const std::string json = to_compact_json(to_json_value(start.value()));
    const std::string expected_prefix = R"({"kind":"match","transcription":{"id":)" + std::to_string(id) +
                                        R"(,"created_at":)" + std::to_string(match->transcription.created_at) +
                                        R"(,"cleaned_text":"please send the report to jon tomorrow","app_bundle_id":"Slack"},)";
    EXPECT_EQ(json, expected_prefix + R"("selection":"please send the report to John tomorrow"})");
}

TEST_F(FixupTest, NoMatchCases) {
    dictation("an identical old dictation", "Slack", 31 * 60);
    dictation("made in another application", "Mail");
    struct Case {
        const char* name;
        std::optional<std::string> app;
        std::string selection;
        bool match;
    };
    const std::vector<Case> cases = {
        {"older than 30 minutes", "Slack", "an identical old dictation", false},
        {"other application focused", "Slack", "made in another application", false},
        {"no frontmost application: every application", std::nullopt, "made in another application", true},
        {"not similar enough", std::nullopt, "zzzz qqqq", false},
    };
    for (const auto& c : cases) {
        auto start = run(c.app, c.selection);
        ASSERT_TRUE(start) << c.name << ": " << start.message();
        if (c.match) {
            EXPECT_TRUE(std::holds_alternative<FixupMatch>(start.value())) << c.name;
        } else {
            const auto* none = std::get_if<FixupNoMatch>(&start.value());
            ASSERT_NE(none, nullptr) << c.name;
            EXPECT_EQ(none->selection, c.selection);
        }
    }
    auto start = run("Slack", " zzzz \"qqqq\" ");
    ASSERT_TRUE(start);
    EXPECT_EQ(to_compact_json(to_json_value(start.value())), R"({"kind":"no-match","selection":"zzzz \"qqqq\""})");
}

TEST_F(FixupTest, CaptureErrorsAndFailures) {
    auto start = start_fixup(*db_, focused("Slack"), []() -> Captured { return make_error("Failed to create CGEventSource"); });
    ASSERT_FALSE(start);
    EXPECT_EQ(start.message(), "Failed to create CGEventSource");

    start = start_fixup(*db_, focused("Slack"), []() -> Captured { throw std::runtime_error("clipboard went away"); });
    ASSERT_FALSE(start);
    EXPECT_EQ(start.message(), "copy join: clipboard went away");

    start = start_fixup(*db_, focused("Slack"), []() -> Captured { throw 42; });
    ASSERT_FALSE(start);
    EXPECT_EQ(start.message().rfind("copy join: ", 0), 0u) << start.message();
}

TEST_F(FixupTest, ContextFirstThenCaptureOnAnotherThread) {
    std::atomic<int> step{0};
    int context_step = -1;
    int capture_step = -1;
    std::thread::id capture_thread;
    auto start = start_fixup(
        *db_,
        [&]() -> std::optional<AppContext> {
            context_step = step++;
            return std::nullopt;
        },
        [&]() -> Captured {
            capture_step = step++;
            capture_thread = std::this_thread::get_id();
            return CapturedSelection{};
        });
    ASSERT_TRUE(start) << start.message();
    EXPECT_EQ(context_step, 0);
    EXPECT_EQ(capture_step, 1);
    EXPECT_NE(capture_thread, std::this_thread::get_id());
}

TEST_F(FixupTest, StoreErrorIsPassedOn) {
    peer_->exec("DROP TABLE corrections; DROP TABLE transcriptions;");
    auto start = run("Slack", "some selection");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.message(), "no such table: transcriptions");
}

}  // namespace
}  // namespace quorvel
