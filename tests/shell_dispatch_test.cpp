// The command dispatcher: which names it handles, how it reads each kind of
// argument, and that a refused argument runs nothing.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "shell/commands.hpp"
#include "support/command_rig.hpp"
#include "support/store_fixture.hpp"

namespace quorvel::test {
namespace {

// Google Test builds a new fixture object for each TEST_F, so each test starts with its own rig_.
// That is why the tests can compare clock reads, emitted events and stored rows with absolute
// numbers instead of with a value taken beforehand.
class DispatchTest : public testing::Test {
protected:
    CommandRig rig_;
};

// Vector equality checks content, length and order together, so adding, removing, renaming or
// moving a command needs the same edit in this list.
TEST_F(DispatchTest, TableHoldsTheCommandsInOrder) {
    const std::vector<std::string_view> expected = {
        "get_settings",
        "save_settings",
        "set_hotkey_capture_active",
        "get_recording_state",
        "check_model_downloaded",
        "resolved_model_dir",
        "download_model",
        "list_microphones",
        "toggle_recording",
        "open_external",
        "db_health",
        "list_app_profiles",
        "save_app_profile",
        "delete_app_profile",
        "list_snippets",
        "save_snippet",
        "delete_snippet",
        "list_top_corrections",
        "list_top_vocabulary",
        "forget_correction",
        "forget_vocabulary",
        "wipe_learning_data",
        "usage_window",
        "daily_buckets",
        "app_breakdown",
        "take_pending_fixup",
        "start_fixup",
        "save_correction",
        "signin_status",
        "start_google_signin",
        "sign_out",
        "take_page_notices",
        "get_shortcut_status",
    };
    EXPECT_EQ(shell::command_names(), expected);
}

// Most of these names are one small change away from a real one: other case, a space or newline at
// an end, a cut-off tail, an added underscore. They would pass a lookup that folds case, trims or
// compares prefixes, so only a match on the whole name satisfies this test.
TEST_F(DispatchTest, NamesOutsideTheTableAreNotHandledAndTheCallIsLeftAlone) {
    const std::vector<std::string> names = {
        "Get_settings",
        "get_Settings",
        "GET_SETTINGS",
        "get_settings ",
        " get_settings",
        "get_sett",
        "sign_ou",
        "set_hotkey_capture_active_",
        "",
        "get_settings\n",
        "unknown_command",
    };
    for (const std::string& name : names) {
        // The flag is new for each name, so a reply to one name cannot be blamed on the next.
        // Returning false is not enough: the reply callback must also stay uncalled, which leaves
        // the caller free to answer the call itself.
        bool replied = false;
        const bool handled = shell::dispatch(
            rig_.env, shell::CommandCall{name, "{}", [&replied](Result<std::string>) { replied = true; }});
        EXPECT_FALSE(handled) << "'" << name << "'";
        EXPECT_FALSE(replied) << "'" << name << "'";
    }
    // Checked once after the loop, these two cover the whole list of names: a single clock read or
    // event from any of them fails the test.
    EXPECT_EQ(rig_.now_calls.load(), 0);
    EXPECT_TRUE(rig_.event_lines().empty());
}

TEST_F(DispatchTest, ExactNameIsHandled) {
    const Reply reply = rig_.call("get_settings");
    EXPECT_TRUE(reply.handled);
    EXPECT_TRUE(reply.ok()) << reply.error();
}

TEST_F(DispatchTest, IntegerArgument) {
    struct Case {
        std::string value;
        // Empty: accepted (the store was reached and answered null).
        std::string error;
    };
    const std::string prefix = "invalid args `id` for command `delete_snippet`: ";
    const std::vector<Case> cases = {
        {"4", ""},
        {"-1", ""},
        {"0", ""},
        {"9223372036854775807", ""},
        {"-9223372036854775808", ""},
        {"4.5", prefix + "invalid type: floating point `4.5`, expected i64"},
        {"4.0", prefix + "invalid type: floating point `4.0`, expected i64"},
        {"4e0", prefix + "invalid type: floating point `4e0`, expected i64"},
        {"\"4\"", prefix + "invalid type: string \"4\", expected i64"},
        {"null", prefix + "invalid type: null, expected i64"},
        {"true", prefix + "invalid type: boolean `true`, expected i64"},
        {"[4]", prefix + "invalid type: sequence, expected i64"},
        {"9223372036854775808", prefix + "invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const Case& c : cases) {
        // The value goes into the object as raw JSON, so the case with quotes inside becomes
        // {"id":"4"}, a string, while the plain 4 becomes {"id":4}. No snippet is stored in this
        // test, so the accepted ids answer null without a row to delete.
        const Reply reply = rig_.call("delete_snippet", R"({"id":)" + c.value + "}");
        ASSERT_TRUE(reply.handled);
        if (c.error.empty()) {
            EXPECT_EQ(reply.json(), "null") << c.value << ": " << reply.error();
        } else {
            EXPECT_EQ(reply.error(), c.error) << c.value;
        }
    }
}

// Acceptance alone would not show that the largest limit survives the trip to the query, so this
// test also looks at the rows that come back.
TEST_F(DispatchTest, LargestIntegerReachesTheStoreAndOneMoreIsRefused) {
    const std::int64_t id = add_dictation(*rig_.rig.db, "their is", kEditorKey, CommandRig::kNow);
    // One stored row makes the limit visible: had 9223372036854775807 turned into zero on the way,
    // the list would be empty instead of holding one entry.
    ASSERT_TRUE(rig_.rig.db->upsert_correction(id, "their", "there", std::nullopt, std::nullopt, 1, "manual"));

    Reply reply = rig_.call("list_top_corrections", R"({"limit":9223372036854775807})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().size(), 1u);

    reply = rig_.call("list_top_corrections", R"({"limit":9223372036854775808})");
    EXPECT_EQ(reply.error(),
              "invalid args `limit` for command `list_top_corrections`: invalid value: integer "
              "`9223372036854775808`, expected i64");
}

// An absent key and a key holding null are different refusals: the first says the key is missing,
// the second names the wrong type. Keys are matched by exact case, so bundleid counts as absent,
// while an empty string is still a string and passes.
TEST_F(DispatchTest, TextArgument) {
    struct Case {
        std::string args;
        std::string error;  // empty: accepted
    };
    const std::string prefix = "invalid args `bundleId` for command `delete_app_profile`: ";
    const std::vector<Case> cases = {
        {R"({"bundleId":"Editor"})", ""},
        {R"({"bundleId":""})", ""},
        {R"({"bundleId":null})", prefix + "invalid type: null, expected a string"},
        {R"({"bundleId":5})", prefix + "invalid type: integer `5`, expected a string"},
        {R"({"bundleId":{}})", prefix + "invalid type: map, expected a string"},
        {R"({})", "command delete_app_profile missing required key bundleId"},
        {R"({"bundleid":"Editor"})", "command delete_app_profile missing required key bundleId"},
    };
    for (const Case& c : cases) {
        const Reply reply = rig_.call("delete_app_profile", c.args);
        if (c.error.empty()) {
            EXPECT_EQ(reply.json(), "null") << c.args << ": " << reply.error();
        } else {
            EXPECT_EQ(reply.error(), c.error) << c.args;
        }
    }
}

// Nothing is converted to a boolean: the number 1 and the string "true" are refused just as null
// is, and only the JSON literals true and false pass.
TEST_F(DispatchTest, BooleanArgument) {
    struct Case {
        std::string args;
        std::string error;  // empty: accepted
    };
    const std::string prefix = "invalid args `active` for command `set_hotkey_capture_active`: ";
    const std::vector<Case> cases = {
        {R"({"active":true})", ""},
        {R"({"active":false})", ""},
        {R"({"active":"true"})", prefix + "invalid type: string \"true\", expected a boolean"},
        {R"({"active":1})", prefix + "invalid type: integer `1`, expected a boolean"},
        {R"({"active":null})", prefix + "invalid type: null, expected a boolean"},
        {R"({})", "command set_hotkey_capture_active missing required key active"},
    };
    for (const Case& c : cases) {
        const Reply reply = rig_.call("set_hotkey_capture_active", c.args);
        if (c.error.empty()) {
            EXPECT_EQ(reply.json(), "null") << c.args << ": " << reply.error();
        } else {
            EXPECT_EQ(reply.error(), c.error) << c.args;
        }
    }
}

// For an optional text, no key and an explicit null are both accepted, unlike the required text of
// TextArgument, where null is refused. A value of another type still fails, with the same wording
// as a required string, so optional does not mean that a bad value is dropped.
TEST_F(DispatchTest, OptionalTextArgument) {
    const std::int64_t id = add_dictation(*rig_.rig.db, "hello world", kEditorKey, CommandRig::kNow);
    struct Case {
        std::string app;  // the JSON of appBundleId, or empty for no key
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"null", ""},
        {R"("Editor")", ""},
        {"5", "invalid args `appBundleId` for command `save_correction`: invalid type: integer `5`, expected a string"},
        {"false",
         "invalid args `appBundleId` for command `save_correction`: invalid type: boolean `false`, expected a "
         "string"},
    };
    for (const Case& c : cases) {
        // The final and cleaned texts are equal, so the accepted cases share the answer 0 and
        // differ only in appBundleId. With app set to 5 the text ends in ,"appBundleId":5} and
        // with app empty the key is left out.
        std::string args =
            R"({"transcriptionId":)" + std::to_string(id) + R"(,"finalText":"hello world","cleanedText":"hello world")";
        if (!c.app.empty()) {
            args += R"(,"appBundleId":)" + c.app;
        }
        args += "}";
        const Reply reply = rig_.call("save_correction", args);
        if (c.error.empty()) {
            EXPECT_EQ(reply.json(), "0") << args << ": " << reply.error();
        } else {
            EXPECT_EQ(reply.error(), c.error) << args;
        }
    }
}

// Here sinceDays is read before limit. With {"limit":5} the error names sinceDays although limit
// is fine, and with both given as strings only sinceDays is reported. The limit errors appear once
// sinceDays has passed, as in {"sinceDays":30,"limit":1.5}.
TEST_F(DispatchTest, ArgumentsAreReadInTableOrderAndTheFirstRefusalEndsTheCall) {
    struct Case {
        std::string args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({})", "command app_breakdown missing required key sinceDays"},
        {R"({"limit":5})", "command app_breakdown missing required key sinceDays"},
        {R"({"sinceDays":30})", "command app_breakdown missing required key limit"},
        {R"({"sinceDays":"30","limit":"5"})",
         "invalid args `sinceDays` for command `app_breakdown`: invalid type: string \"30\", expected i64"},
        {R"({"sinceDays":30,"limit":"5"})",
         "invalid args `limit` for command `app_breakdown`: invalid type: string \"5\", expected i64"},
        {R"({"sinceDays":30,"limit":1.5})",
         "invalid args `limit` for command `app_breakdown`: invalid type: floating point `1.5`, expected i64"},
    };
    for (const Case& c : cases) {
        const Reply reply = rig_.call("app_breakdown", c.args);
        EXPECT_EQ(reply.error(), c.error) << c.args;
    }
    // Nothing of the body ran: the clock was never read.
    EXPECT_EQ(rig_.now_calls.load(), 0);

    // This valid call is the control for the zero above: it reads the clock exactly once, which
    // proves that the counter would have moved if a refused call had reached the command's body.
    const Reply ok = rig_.call("app_breakdown", R"({"sinceDays":30,"limit":5})");
    EXPECT_EQ(ok.json(), "[]") << ok.error();
    EXPECT_EQ(rig_.now_calls.load(), 1);
}

// The id is refused for being a string, before it can select a row, so the stored correction must
// still be there afterwards.
TEST_F(DispatchTest, RefusedArgumentEmitsNothingAndLeavesTheStoreAlone) {
    const std::int64_t id = add_dictation(*rig_.rig.db, "their is", kEditorKey, CommandRig::kNow);
    ASSERT_TRUE(rig_.rig.db->upsert_correction(id, "their", "there", std::nullopt, std::nullopt, 1, "manual"));

    const Reply reply = rig_.call("forget_correction", R"({"id":"1"})");
    EXPECT_FALSE(reply.ok());
    EXPECT_TRUE(rig_.event_lines().empty());
    EXPECT_EQ(rig_.now_calls.load(), 0);
    // The rows are read straight from the store, not through another command, so the check does
    // not depend on the dispatcher under test.
    auto rows = rig_.rig.db->top_corrections_global(-1);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
}

TEST_F(DispatchTest, ExtraKeysAreIgnoredAndTheLastOfARepeatedKeyCounts) {
    const std::int64_t id = add_dictation(*rig_.rig.db, "a b c d e f g", kEditorKey, CommandRig::kNow);
    // Seven rows are more than either limit used below, so the size of each answer tells which
    // limit was applied. The word pairs differ, w0/r0 up to w6/r6, so that the upserts do not fall
    // on one row.
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(rig_.rig.db->upsert_correction(id, "w" + std::to_string(i), "r" + std::to_string(i), std::nullopt,
                                                   std::nullopt, 1, "manual"));
    }
    // The limit inside nested is 1, so an answer of five rows shows that only the top-level key
    // was used.
    Reply reply = rig_.call("list_top_corrections", R"({"limit":5,"other":"x","nested":{"limit":1}})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().size(), 5u);

    // The first limit is a string and would be refused if it were checked. Two rows come back, so
    // the later value replaced it before the type check.
    reply = rig_.call("list_top_corrections", R"({"limit":"x","limit":2})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().size(), 2u);
}

// When the argument text as a whole is unusable, the message names the command but no key, since
// no key has been looked up yet.
TEST_F(DispatchTest, ArgumentTextThatIsNotAnObjectIsRefused) {
    struct Case {
        std::string args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"[4]", "invalid args for command `delete_snippet`: invalid type: sequence, expected a map"},
        {"4", "invalid args for command `delete_snippet`: invalid type: integer `4`, expected a map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rig_.call("delete_snippet", c.args).error(), c.error) << c.args;
    }
    // Only the start of the message is compared for cut-off JSON, which leaves the parser's own
    // wording free to change.
    const Reply broken = rig_.call("delete_snippet", R"({"id":)");
    EXPECT_TRUE(broken.error().starts_with("invalid args for command `delete_snippet`: ")) << broken.error();
    // An empty text is an empty object.
    EXPECT_EQ(rig_.call("delete_snippet", "").error(), "command delete_snippet missing required key id");
    // A command without arguments never reads them.
    EXPECT_TRUE(rig_.call("db_health", "not json").ok());
}

// Errors inside a record are reported under the outer argument's name. A field absent from the
// record reads "missing field", whereas an absent argument reads "missing required key".
TEST_F(DispatchTest, RecordArgumentsAreReadByTheirOwnRules) {
    Reply reply = rig_.call("save_snippet", R"({"snippet":{"trigger":"sig"}})");
    EXPECT_EQ(reply.error(), "invalid args `snippet` for command `save_snippet`: missing field `expansion`");

    reply = rig_.call("save_app_profile", R"({"profile":"Editor"})");
    EXPECT_TRUE(reply.error().starts_with("invalid args `profile` for command `save_app_profile`: invalid type: "))
        << reply.error();

    // The null sits in microphone, yet the message names only settings.
    reply = rig_.call("save_settings", R"({"settings":{"microphone":null}})");
    EXPECT_EQ(reply.error(),
              "invalid args `settings` for command `save_settings`: invalid type: null, expected a string");
    // A refused save must stop before its effects: no call to the hotkeys and no file written.
    EXPECT_TRUE(rig_.hotkeys->calls().empty());
    EXPECT_FALSE(rig_.file_exists());
}

// Reading arguments inside the task must not change what the caller sees: the missing key and the
// wrong type give the same messages as in the synchronous commands, delivered through the reply.
TEST_F(DispatchTest, AsynchronousCommandsReadTheirArgumentsInTheTask) {
    EXPECT_EQ(rig_.call("download_model", "{}").error(), "command download_model missing required key modelSize");
    EXPECT_EQ(rig_.call("download_model", R"({"modelSize":3})").error(),
              "invalid args `modelSize` for command `download_model`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(rig_.call("download_model", R"({"modelSize":"large"})").json(), "null");
}

TEST_F(DispatchTest, ToggleRecordingAnswersFromItsTaskAfterTheDispatcherReturned) {
    // The microphone does not open until released: the dispatcher must have
    // returned while the task still waits for it.
    rig_.rig.input->hold_opens();
    // A std::promise cannot be copied, so the callback holds it through a shared pointer, which
    // also keeps it alive for as long as the callback exists.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    const bool handled = shell::dispatch(
        rig_.env, shell::CommandCall{"toggle_recording", "{}",
                                     [promise](Result<std::string> r) { promise->set_value(std::move(r)); }});
    EXPECT_TRUE(handled);
    // A wait of zero seconds only polls. The result does not depend on thread timing, because with
    // the microphone held the task cannot have answered, whether or not it has started. The poll
    // has to come before release_opens.
    EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    rig_.rig.input->release_opens();
    // The wait ends as soon as the answer arrives, and sixty seconds is only the upper bound.
    // ASSERT matters here: going on after a timeout would leave get() blocking without limit.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Result<std::string> reply = answer.get();
    ASSERT_TRUE(reply) << reply.message();
    // The reply is JSON text, so the quotes are part of the value.
    EXPECT_EQ(reply.value(), "\"recording\"");
}

}  // namespace
}  // namespace quorvel::test
