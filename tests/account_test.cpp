// The account: the status rule, a finished sign-in written into the
// settings, and the three account commands.
#include "auth/account.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics.hpp"
#include "support/command_rig.hpp"

namespace quorvel::test {
namespace {

// A sign-in with all nine fields filled, so a test can blank one and see what that alone changes.
auth::SigninPatch ada_patch() {
    auth::SigninPatch p;
    p.google_sub = "sub-ada";
    p.email = "ada@example.com";
    p.given_name = "Ada";
    p.family_name = "Lovelace";
    p.name = "Ada Lovelace";
    p.picture = "https://example.com/ada.png";
    p.id_token = "id-ada";
    p.refresh_token = "refresh-ada";
    p.id_token_expires_at = 1'700'003'600;
    return p;
}

// Builds expected records through apply_patch itself; the AccountPatch test is what pins that
// function, field by field, to literal values.
Settings signed_in_as(const auth::SigninPatch& patch) {
    Settings s = Settings::defaults();
    auth::apply_patch(s, patch);
    return s;
}

// Comparing the dumped text checks the order of the members as well as their values.
std::string status_json(const Settings& s) { return auth::to_json_value(auth::current_status(s)).dump(); }

// ---- the status rule and the patch ----

TEST(AccountStatus, FreshRecordIsSignedOutWithEveryStringNull) {
    // Absent strings are written as null and not left out of the object.
    EXPECT_EQ(status_json(Settings::defaults()),
              R"({"signed_in":false,"email":null,"google_sub":null,"given_name":null,"family_name":null,)"
              R"("name":null,"picture":null})");
}

// Starts each case from the complete account and changes one thing, so a wrong answer points at
// one condition of the rule.
TEST(AccountStatus, SignedInOnlyWithSubjectAndBothTokens) {
    struct Case {
        std::string name;
        void (*change)(Settings&);
        bool signed_in;
    };
    // The last case sets the expiry to one second after the epoch, long past, and still expects a
    // signed-in account: the expiry takes no part in the rule.
    const std::vector<Case> cases = {
        {"complete", [](Settings&) {}, true},
        {"no subject", [](Settings& s) { s.google_sub.clear(); }, false},
        {"no id token", [](Settings& s) { s.id_token.clear(); }, false},
        {"no refresh token", [](Settings& s) { s.refresh_token.clear(); }, false},
        {"expired token still counts", [](Settings& s) { s.id_token_expires_at = 1; }, true},
    };
    for (const Case& c : cases) {
        // A new record for each case, so that a cleared field does not reach the next one.
        Settings s = signed_in_as(ada_patch());
        c.change(s);
        const auth::SigninStatus status = auth::current_status(s);
        EXPECT_EQ(status.signed_in, c.signed_in) << c.name;
        if (!c.signed_in) {
            // Never a partial account.
            EXPECT_EQ(status, auth::SigninStatus{}) << c.name;
        }
    }
    // The answer carries the subject and the profile, but neither token and no expiry.
    EXPECT_EQ(status_json(signed_in_as(ada_patch())),
              R"({"signed_in":true,"email":"ada@example.com","google_sub":"sub-ada","given_name":"Ada",)"
              R"("family_name":"Lovelace","name":"Ada Lovelace","picture":"https://example.com/ada.png"})");
}

// The record holds an absent profile string as an empty one and the status turns it into null. The
// account stays signed in, as these strings are not part of the rule.
TEST(AccountStatus, EmptyProfileStringsAreAbsent) {
    auth::SigninPatch p = ada_patch();
    p.email.clear();
    p.given_name.clear();
    p.picture.clear();
    EXPECT_EQ(status_json(signed_in_as(p)),
              R"({"signed_in":true,"email":null,"google_sub":"sub-ada","given_name":null,)"
              R"("family_name":"Lovelace","name":"Ada Lovelace","picture":null})");
}

// The second patch leaves four profile strings empty on top of a filled account. A patch that
// skipped empty values would keep the first account's names and fail here.
TEST(AccountPatch, ReplacesTheNineFieldsAndNothingElse) {
    Settings s = signed_in_as(ada_patch());
    // Two settings outside the account, which must outlive both the patch and the clearing.
    s.microphone = "USB Mic";
    s.cloud_language = "hi-IN";
    auth::SigninPatch other;
    other.google_sub = "sub-bob";
    other.email = "bob@example.com";
    other.id_token = "id-bob";
    other.refresh_token = "refresh-bob";
    other.id_token_expires_at = 5;
    auth::apply_patch(s, other);

    EXPECT_EQ(s.google_sub, "sub-bob");
    EXPECT_EQ(s.google_email, "bob@example.com");
    EXPECT_EQ(s.google_given_name, "");
    EXPECT_EQ(s.google_family_name, "");
    EXPECT_EQ(s.google_name, "");
    EXPECT_EQ(s.google_picture, "");
    EXPECT_EQ(s.id_token, "id-bob");
    EXPECT_EQ(s.refresh_token, "refresh-bob");
    EXPECT_EQ(s.id_token_expires_at, 5);
    EXPECT_EQ(s.microphone, "USB Mic");
    EXPECT_EQ(s.cloud_language, "hi-IN");

    auth::clear_account(s);
    // Comparing the whole record shows that clearing puts the account fields back to their
    // defaults and touches no other field.
    Settings expected = Settings::defaults();
    expected.microphone = "USB Mic";
    expected.cloud_language = "hi-IN";
    EXPECT_EQ(s, expected);
}

// ---- the commands ----

// Records the analytics events and profile updates instead of sending them.
class AnalyticsRecorder {
public:
    struct Event {
        std::string name;
        std::string distinct_id;
        // Keeps the properties in the order they were set, so their dumped text can be compared
        // literally.
        nlohmann::ordered_json properties;
    };

    AnalyticsRecorder() {
        analytics::set_sender(
            [this](const std::string& event, const std::string& id, const nlohmann::ordered_json& properties) {
                // Runs on a sender's thread, so the list is guarded by the mutex that settled()
                // takes too.
                std::lock_guard<std::mutex> g(mu_);
                events_.push_back(Event{event, id, properties});
            });
        analytics::set_profile_sender([this](const std::string& id, const nlohmann::ordered_json& properties) {
            std::lock_guard<std::mutex> g(mu_);
            // Profile updates go into the same list as events, so one comparison covers both and
            // also shows an unexpected extra of either kind.
            events_.push_back(Event{kProfile, id, properties});
        });
    }
    // Clears both senders, which refer to this object, before it goes away.
    ~AnalyticsRecorder() {
        analytics::set_sender(nullptr);
        analytics::set_profile_sender(nullptr);
    }
    // The name under which profile updates are recorded.
    static constexpr const char* kProfile = "(profile)";
    // The installed senders hold `this`; a copy would not receive what they record.
    AnalyticsRecorder(const AnalyticsRecorder&) = delete;
    AnalyticsRecorder& operator=(const AnalyticsRecorder&) = delete;

    // The events handed over so far, once their sender threads have ended.
    std::vector<Event> settled() {
        // EXPECT and not ASSERT, because ASSERT works only in functions that return void.
        EXPECT_TRUE(analytics::wait_for_senders(std::chrono::seconds(30)));
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    // The same as "name distinct_id properties" lines in sorted order (each
    // call has a sender thread of its own, so they arrive in any order).
    std::vector<std::string> settled_lines() {
        std::vector<std::string> lines;
        for (const Event& e : settled()) {
            lines.push_back(e.name + " " + e.distinct_id + " " + e.properties.dump());
        }
        // "(" sorts before letters, so the profile line comes first in the expected lists.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

private:
    std::mutex mu_;
    std::vector<Event> events_;
};

// Calls commands by name through the rig and checks their effect in four places: the reply, the
// settings in memory, the settings file and the recorded analytics.
class AccountCommandsTest : public testing::Test {
protected:
    // The flow may return a patch, return an error or throw, which lets a test choose how the
    // sign-in ends.
    void sign_in_flow(std::function<Result<auth::SigninPatch>()> flow) { rig_.env.run_signin = std::move(flow); }

    // Declared before the rig, so the recording senders are installed before the rig is built and
    // stay until it is destroyed.
    AnalyticsRecorder analytics_;
    CommandRig rig_;
};

TEST_F(AccountCommandsTest, SigninIsNotConfiguredWithoutAFlow) {
    const Reply reply = rig_.call("start_google_signin");
    // The command counts as handled even though it fails: it is known and answers with an error
    // text.
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.error(),
              "Google sign-in is not configured in this build: it was built without an OAuth client identifier");
    EXPECT_EQ(rig_.held_settings(), Settings::defaults());
}

// Follows one sign-in through everything it should touch: reply, memory, file, a later status
// query and analytics.
TEST_F(AccountCommandsTest, SigninWritesTheAccountAndReportsTheSignUp) {
    sign_in_flow([] { return Result<auth::SigninPatch>(ada_patch()); });
    const Reply reply = rig_.call("start_google_signin");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.json(), status_json(signed_in_as(ada_patch())));

    const Settings expected = signed_in_as(ada_patch());
    // Memory and file are compared with the same record, so neither can differ from the other
    // unnoticed.
    EXPECT_EQ(rig_.held_settings(), expected);
    EXPECT_EQ(rig_.file_settings(), expected);
    // The sign-in's own reply must match what a status query says afterwards.
    EXPECT_EQ(rig_.call("signin_status").json(), reply.json());

    EXPECT_EQ(analytics_.settled_lines(),
              (std::vector<std::string>{
                  R"((profile) sub-ada {"$email":"ada@example.com","$name":"Ada Lovelace","first_name":"Ada"})",
                  R"(sign_up_completed sub-ada {"sign_up_method":"google","email":"ada@example.com"})"}));
}

// The new patch leaves the names, the picture and the expiry unset, so anything left over from the
// first account shows up when the whole record is compared.
TEST_F(AccountCommandsTest, SigninWhileSignedInReplacesEveryField) {
    Settings held = signed_in_as(ada_patch());
    held.microphone = "USB Mic";
    rig_.hold_settings(held);
    auth::SigninPatch bob;
    bob.google_sub = "sub-bob";
    bob.email = "bob@example.com";
    bob.id_token = "id-bob";
    bob.refresh_token = "refresh-bob";
    sign_in_flow([bob] { return Result<auth::SigninPatch>(bob); });

    const Reply reply = rig_.call("start_google_signin");
    ASSERT_TRUE(reply.ok()) << reply.error();
    Settings expected = signed_in_as(bob);
    // Not part of the account, so it is expected to carry over to the new one.
    expected.microphone = "USB Mic";
    EXPECT_EQ(rig_.held_settings(), expected);
    EXPECT_EQ(reply.json(), R"({"signed_in":true,"email":"bob@example.com","google_sub":"sub-bob","given_name":null,)"
                            R"("family_name":null,"name":null,"picture":null})");
    // No display name and no given name: the profile has the e-mail only.
    EXPECT_EQ(analytics_.settled_lines(),
              (std::vector<std::string>{
                  R"((profile) sub-bob {"$email":"bob@example.com"})",
                  R"(sign_up_completed sub-bob {"sign_up_method":"google","email":"bob@example.com"})"}));
}

// The sign-in rule does not ask for an e-mail, but analytics does: without one neither the event
// nor the profile update goes out, although the names are known.
TEST_F(AccountCommandsTest, SigninWithoutEmailIsSignedInButNotReported) {
    auth::SigninPatch p = ada_patch();
    p.email.clear();
    sign_in_flow([p] { return Result<auth::SigninPatch>(p); });
    const Reply reply = rig_.call("start_google_signin");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value()["signed_in"], true);
    EXPECT_TRUE(reply.value()["email"].is_null());
    // settled() waits for the sender threads first, so an event sent late would be caught too.
    EXPECT_TRUE(analytics_.settled().empty());
}

// Both cases run against the same held account without setting it up again, which works because a
// failed sign-in must not change it.
TEST_F(AccountCommandsTest, FailedSigninLeavesTheAccount) {
    const Settings held = signed_in_as(ada_patch());
    rig_.hold_settings(held);
    struct Case {
        std::string name;
        std::function<Result<auth::SigninPatch>()> flow;
        std::string error;
    };
    // A flow fails in two ways. A returned error becomes the command's answer word for word; an
    // exception gives a fixed text, in which the exception's own message does not appear.
    const std::vector<Case> cases = {
        {"flow error", [] { return Result<auth::SigninPatch>(make_error("sign-in timed out")); }, "sign-in timed out"},
        {"worker ends without answering",
         []() -> Result<auth::SigninPatch> { throw std::runtime_error("worker failed"); },
         "signin worker dropped: channel closed"},
    };
    for (const Case& c : cases) {
        sign_in_flow(c.flow);
        EXPECT_EQ(rig_.call("start_google_signin").error(), c.error) << c.name;
        EXPECT_EQ(rig_.held_settings(), held) << c.name;
    }
    // Checked once after both cases, as neither may have written a file.
    EXPECT_FALSE(rig_.file_exists());
    EXPECT_TRUE(analytics_.settled().empty());
}

// No credential store for the tokens (a session without a Secret Service):
// the sign-in fails and nothing of the new account is held or written.
TEST_F(AccountCommandsTest, SigninSaveFailureLeavesTheHeldRecordAsItWas) {
    Settings held = rig_.held_settings();
    // Makes the held record differ from the defaults, so that a reset to defaults would not pass
    // for a record left alone.
    held.microphone = "USB Mic";
    rig_.hold_settings(held);
    // Switched off only now, with the record in place, so the save inside the sign-in is the step
    // that fails.
    rig_.credentials->set_unavailable(true);
    sign_in_flow([] { return Result<auth::SigninPatch>(ada_patch()); });
    // The capture spans just this call, so the text searched below belongs to it.
    testing::internal::CaptureStderr();
    const Reply reply = rig_.call("start_google_signin");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.error(), std::string("save settings: ") + platform::MemoryCredentialStore::kUnavailableMessage);
    // The store's reason is expected twice: in the reply after "save settings: " and on standard
    // error in a line of its own.
    EXPECT_NE(err.find(std::string("[quorvel] Settings save failed: ") +
                       platform::MemoryCredentialStore::kUnavailableMessage + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(rig_.held_settings(), held);
    // The flow itself succeeded, so this shows that its account is not visible after the failed
    // save.
    EXPECT_EQ(rig_.call("signin_status").json(), status_json(Settings::defaults()));
    EXPECT_FALSE(rig_.file_exists());
    EXPECT_TRUE(analytics_.settled().empty());
}

// The second round signs out with no account left and must still succeed and write the file.
TEST_F(AccountCommandsTest, SignOutClearsTheAccountAndWritesTheFileEachTime) {
    Settings held = signed_in_as(ada_patch());
    held.microphone = "USB Mic";
    rig_.hold_settings(held);
    EXPECT_EQ(rig_.call("signin_status").value()["signed_in"], true);

    Settings expected = held;
    auth::clear_account(expected);
    for (int round = 0; round < 2; ++round) {
        // With the file removed first, finding one afterwards shows a write in this very round. In
        // the first round there may be none, which remove() accepts without an error.
        std::filesystem::remove(rig_.rig.dir.path() / kSettingsFileName);
        EXPECT_EQ(rig_.call("sign_out").json(), "null") << round;
        EXPECT_TRUE(rig_.file_exists()) << round;
        EXPECT_EQ(rig_.held_settings(), expected) << round;
        EXPECT_EQ(rig_.held_settings().id_token_expires_at, 0) << round;
        EXPECT_EQ(rig_.file_settings(), expected) << round;
    }
    EXPECT_EQ(rig_.call("signin_status").json(), status_json(Settings::defaults()));
    EXPECT_TRUE(analytics_.settled().empty());
}

// The opposite of a failed sign-in save: the command reports the error, yet the account is gone
// from memory and is not put back.
TEST_F(AccountCommandsTest, SignOutSaveFailureStillSignsOutInMemory) {
    rig_.hold_settings(signed_in_as(ada_patch()));
    // A file where the data folder belongs: the settings file cannot be written.
    const std::filesystem::path blocker = rig_.rig.dir.path() / "blocker";
    { std::ofstream(blocker) << "x"; }
    // A path below a plain file cannot be opened even by root, whom permission bits would not
    // stop.
    rig_.rig.state->data_dir = blocker;
    testing::internal::CaptureStderr();
    const std::string error = rig_.call("sign_out").error();
    const std::string err = testing::internal::GetCapturedStderr();
    // The reason depends on the system, so only the prefix is fixed and the next check asks that
    // some text follows it.
    EXPECT_TRUE(error.starts_with("save settings: ")) << error;
    EXPECT_GT(error.size(), std::string("save settings: ").size());
    // Cuts the reason out of the reply and expects the same words in the line on standard error.
    EXPECT_NE(err.find("[quorvel] Settings save failed: " + error.substr(std::string("save settings: ").size()) + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(rig_.call("signin_status").json(), status_json(Settings::defaults()));
}

}  // namespace
}  // namespace quorvel::test
