// The command bodies: settings, recording, model and link commands, the
// store and learning commands, and the fix-up hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/account.hpp"
#include "auth/remembered_credentials.hpp"
#include "learning/fixup.hpp"
#include "shell/commands.hpp"
#include "support/command_rig.hpp"
#include "support/store_fixture.hpp"
#include "util/clock.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// {"settings": the record, tokens included}.
std::string settings_args(const Settings& s) {
    // The tokens are set again after the conversion, so the argument carries exactly what the
    // record holds whatever settings_to_json writes for them. The cases with emptied or forged
    // tokens depend on that: they have to reach the command as given.
    nlohmann::ordered_json record = settings_to_json(s);
    record["idToken"] = s.id_token;
    record["refreshToken"] = s.refresh_token;
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    args["settings"] = record;
    return args.dump();
}

// Takes the record by value and returns the changed copy, so the caller's record stays usable as
// the state before the save. The argument order, toggle, push-to-talk, fix-up, is also the order
// in the rig's "register each a|b|c" lines.
Settings with_hotkeys(Settings s, std::string toggle, std::string push_to_talk, std::string fixup) {
    s.toggle_hotkey = std::move(toggle);
    s.push_to_talk_hotkey = std::move(push_to_talk);
    s.fixup_hotkey = std::move(fixup);
    return s;
}

// Fills in one fixed account, sub-1 with id-token-1 and refresh-token-1. The replaced sign-ins
// below answer sub-2 with its own tokens, so a test can tell from one field which account a
// record, the file or the credential store ended up with.
Settings signed_in(Settings s) {
    s.google_sub = "sub-1";
    s.google_email = "ada@example.com";
    s.google_given_name = "Ada";
    s.google_family_name = "Lovelace";
    s.google_name = "Ada Lovelace";
    s.google_picture = "https://example.com/ada.png";
    s.id_token = "id-token-1";
    s.refresh_token = "refresh-token-1";
    s.id_token_expires_at = 1'700'003'600;
    return s;
}

// Binary mode writes the text byte for byte, which the file size check on the blocker needs. The
// stream is closed when the function returns, so the content is on disk before the caller goes on.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// GoogleTest builds a new fixture for each test, so rig_ starts from the same state every time.
// Within one test the state carries over, which is why many of the table tests below build a
// CommandRig of their own inside the loop.
class CommandsTest : public testing::Test {
protected:
    CommandRig rig_;
};

// ---- get_settings ----

TEST_F(CommandsTest, GetSettingsKeepsTheAccountButEmptiesTheTokens) {
    // The test holds a full account, tokens included, and checks three things: ordinary settings
    // and account fields come out under their JSON names, the tokens do not, and the emptying
    // happened on a copy and not on the held record.
    Settings held = signed_in(Settings::defaults());
    held.microphone = "Built-in";
    rig_.hold_settings(held);

    const Reply reply = rig_.call("get_settings");
    ASSERT_TRUE(reply.ok()) << reply.error();
    const nlohmann::json v = reply.value();
    EXPECT_EQ(v["microphone"], "Built-in");
    EXPECT_EQ(v["googleSub"], "sub-1");
    EXPECT_EQ(v["googleEmail"], "ada@example.com");
    EXPECT_EQ(v["googleName"], "Ada Lovelace");
    EXPECT_EQ(v["idTokenExpiresAt"], 1'700'003'600);
    // value() with an empty default accepts both a missing key and an empty one, so the test holds
    // for either way of leaving the token out of the reply.
    EXPECT_EQ(v.value("idToken", std::string()), "");
    EXPECT_EQ(v.value("refreshToken", std::string()), "");
    // The held record still has its tokens.
    EXPECT_EQ(rig_.held_settings().id_token, "id-token-1");
}

// ---- save_settings ----

TEST_F(CommandsTest, SaveSettingsRefusesEqualHotkeysBeforeAnythingChanges) {
    // One row gives the three shortcut texts of a save and whether the command must refuse them.
    // The comparison is between plain texts in pairs, so spelling, case and spaces count.
    struct Case {
        std::string toggle, push_to_talk, fixup;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"F1", "F1", "F3", true},
        {"F1", "F2", "F1", true},
        {"F1", "F2", "F2", true},
        {"", "CapsLock", "", true},  // two empty texts are equal
        {"F1", "CapsLock", "", false},
        {"CmdOrCtrl+Shift+Space", "cmdorctrl+shift+space", "F3", false},  // case-sensitive
        {"F1", "F1 ", "F3", false},                                       // not trimmed
    };
    for (const Case& c : cases) {
        // A new rig per row makes the later checks mean something: no hotkey call and no settings
        // file can be left over from an accepted row before this one.
        CommandRig rig;
        const Settings before = rig.held_settings();
        const Reply reply =
            rig.call("save_settings", settings_args(with_hotkeys(before, c.toggle, c.push_to_talk, c.fixup)));
        const std::string label = c.toggle + "|" + c.push_to_talk + "|" + c.fixup;
        if (c.refused) {
            EXPECT_EQ(reply.error(), "Toggle, push-to-talk, and fix-up hotkeys must all be different") << label;
            // The refusal has to come before the first side effect. No hook or registration call,
            // no file and an unchanged held record together show that the comparison runs ahead of
            // the other steps of the save.
            EXPECT_TRUE(rig.hotkeys->calls().empty()) << label;
            EXPECT_FALSE(rig.file_exists()) << label;
            EXPECT_EQ(rig.held_settings(), before) << label;
        } else {
            EXPECT_EQ(reply.json(), "null") << label << ": " << reply.error();
            EXPECT_EQ(rig.held_settings().push_to_talk_hotkey, c.push_to_talk) << label;
        }
    }
}

// The save compares the old and the new push-to-talk key with the exact text CapsLock. The hook
// starts when just the new key is CapsLock, stops when just the old one is, and is left alone
// otherwise; "capslock" counts as some other key.
TEST_F(CommandsTest, SaveSettingsStartsAndStopsTheCapsLockHookOnlyForTheExactKey) {
    struct Case {
        std::string before, after;
        // Just the hook calls are listed here. The registration line that ends every successful
        // save in this table is added in the loop, because it depends on the other two shortcuts
        // of the rig's record.
        std::vector<std::string> hook_calls;
    };
    const std::vector<Case> cases = {
        {"CapsLock", "CapsLock", {}},
        {"F5", "CapsLock", {"start_hook"}},
        {"CapsLock", "F5", {"stop_hook"}},
        {"capslock", "CapsLock", {"start_hook"}},
        {"CapsLock", "capslock", {"stop_hook"}},
        {"F5", "capslock", {}},
        {"F5", "F6", {}},
    };
    for (const Case& c : cases) {
        CommandRig rig;
        Settings held = rig.held_settings();
        held.push_to_talk_hotkey = c.before;
        // The starting key is put straight into the held record and not saved through the command,
        // so the call list is still empty when the save under test begins.
        rig.hold_settings(held);
        Settings next = held;
        next.push_to_talk_hotkey = c.after;

        const Reply reply = rig.call("save_settings", settings_args(next));
        ASSERT_TRUE(reply.ok()) << c.before << "->" << c.after << ": " << reply.error();
        std::vector<std::string> expected = c.hook_calls;
        // The order matters as well as the content: the hook call comes before the registration.
        // For F5 to CapsLock the list is start_hook and then one "register each" line with
        // CapsLock in the middle.
        expected.push_back("register each " + next.toggle_hotkey + "|" + c.after + "|" + next.fixup_hotkey);
        EXPECT_EQ(rig.hotkeys->calls(), expected) << c.before << "->" << c.after;
    }
}

TEST_F(CommandsTest, SaveSettingsOpensAndClosesTheMicrophoneAsTheSwitchAndDeviceChange) {
    // The switch and the stream are set separately: prewarm_before is what the held record says,
    // open_before is whether a stream is really open. That allows rows where the two disagree,
    // which show what the save reacts to.
    struct Case {
        std::string name;
        bool prewarm_before;
        std::string mic_before;
        bool open_before;
        bool prewarm_after;
        std::string mic_after;
        std::size_t opens;  // microphone opens during the save
        bool open_after;
    };
    // The save acts on a change of the settings and not on the state of the stream. In the first
    // row the switch is on and no stream is open, yet nothing is opened, as nothing changed. In
    // the last one the switch is off before and after, so the open stream is left alone although
    // the device name changes.
    const std::vector<Case> cases = {
        {"same device, switch on: nothing", true, "default", false, true, "default", 0, false},
        {"switched on", false, "default", false, true, "default", 1, true},
        {"other device", true, "default", true, true, "Built-in", 1, true},
        {"switched off", true, "default", true, false, "default", 0, false},
        {"off and off", false, "default", true, false, "Built-in", 0, true},
    };
    for (const Case& c : cases) {
        CommandRig rig;
        Settings held = rig.held_settings();
        held.prewarm_microphone = c.prewarm_before;
        held.microphone = c.mic_before;
        rig.hold_settings(held);
        if (c.open_before) {
            testing::internal::CaptureStdout();
            ASSERT_TRUE(rig.rig.recorder().prewarm_audio(c.mic_before));
            testing::internal::GetCapturedStdout();
        }
        // Counted after the optional opening above, so the difference checked below covers the
        // save alone.
        const std::size_t opens_before = rig.rig.input->opens();
        Settings next = held;
        next.prewarm_microphone = c.prewarm_after;
        next.microphone = c.mic_after;

        testing::internal::CaptureStdout();
        const Reply reply = rig.call("save_settings", settings_args(next));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
        EXPECT_EQ(rig.rig.input->opens() - opens_before, c.opens) << c.name;
        // Checked together with the number of opens. For "other device" there is one new open and
        // still a single open stream, so the stream of the old device must have been closed.
        EXPECT_EQ(rig.rig.input->open_streams(), c.open_after ? 1u : 0u) << c.name;
    }
}

// An unknown microphone makes the opening fail, but the user's choice is saved all the same: the
// reply is null, the failure goes to standard error, and both the held record and the file take
// the new name. A device that is unplugged at the moment can so still be chosen.
TEST_F(CommandsTest, SaveSettingsGoesOnWhenThePrewarmFails) {
    Settings next = rig_.held_settings();
    next.microphone = "Nope";
    testing::internal::CaptureStderr();
    const Reply reply = rig_.call("save_settings", settings_args(next));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.json(), "null") << reply.error();
    EXPECT_EQ(err, "[quorvel] prewarm after settings change failed: Microphone 'Nope' not found\n");
    EXPECT_EQ(rig_.held_settings().microphone, "Nope");
    EXPECT_EQ(rig_.file_settings().microphone, "Nope");
}

// This fixes the place of the login startup check in the save: after the hook and the microphone,
// before the registration of the shortcuts and the file. Someone who reorders the steps will see
// it fail here.
TEST_F(CommandsTest, SaveSettingsRefusesLoginStartupAfterTheHookAndMicrophoneSteps) {
    Settings held = rig_.held_settings();
    // Starting from F5 with the switch off gives both earlier steps something to do. With a record
    // that already had CapsLock and an open microphone, the test could not tell whether they had
    // run.
    held.push_to_talk_hotkey = "F5";
    held.prewarm_microphone = false;
    rig_.hold_settings(held);
    Settings next = held;
    next.push_to_talk_hotkey = "CapsLock";
    next.prewarm_microphone = true;
    next.login_startup = true;

    testing::internal::CaptureStdout();
    const Reply reply = rig_.call("save_settings", settings_args(next));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.error(), "Login startup is only supported on Windows right now");
    // Steps 4 and 5 stay done.
    EXPECT_EQ(rig_.hotkeys->calls(), std::vector<std::string>{"start_hook"});
    // The stream opened for the new setting is still open after the refusal. The call list above
    // also has no "register each" entry, so the save ended before it reached the shortcuts.
    EXPECT_EQ(rig_.rig.input->open_streams(), 1u);
    // File, held record and hotkeys are unchanged.
    EXPECT_FALSE(rig_.file_exists());
    EXPECT_EQ(rig_.held_settings(), held);
}

// The account fields of the argument are ignored in favour of the held ones. The window sends back
// what get_settings gave it, with empty tokens, so a save that took the argument's account would
// sign the user out.
TEST_F(CommandsTest, SaveSettingsKeepsTheHeldAccountWhateverTheArgumentSays) {
    const Settings held = signed_in(rig_.held_settings());
    rig_.hold_settings(held);

    struct Case {
        std::string name;
        Settings argument;
    };
    Settings emptied = held;  // as get_settings hands it out
    emptied.id_token.clear();
    emptied.refresh_token.clear();
    Settings other = held;
    other.google_sub = "sub-evil";
    other.google_email = "eve@example.com";
    other.id_token = "forged";
    other.refresh_token = "forged";
    other.id_token_expires_at = 1;
    // clear_account produces the record of a signed-out user. Sent through save_settings it must
    // not sign anyone out; that is left to the sign_out command.
    Settings signed_out = held;
    auth::clear_account(signed_out);
    const std::vector<Case> cases = {{"tokens emptied", emptied}, {"other account", other}, {"signed out", signed_out}};

    // The row is copied because its argument is changed below. All rows share one rig and compare
    // with the same held account, so an account field taken over in one row would also show in the
    // next.
    for (Case c : cases) {
        c.argument.cloud_language = "hi-IN";
        const Reply reply = rig_.call("save_settings", settings_args(c.argument));
        ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
        // Expected is the held record with the one ordinary setting changed. Comparing whole
        // records catches any account field that slipped through, not just the ones a row altered.
        Settings expected = held;
        expected.cloud_language = "hi-IN";
        EXPECT_EQ(rig_.held_settings(), expected) << c.name;
        EXPECT_EQ(rig_.file_settings(), expected) << c.name;
    }
}

// A data folder that takes no file: the held record, the hook, the
// microphone and the registered shortcuts stay as they were, so nothing
// works by a value the file does not hold.
TEST_F(CommandsTest, SaveSettingsWriteFailureChangesNothing) {
    struct Case {
        std::string name;
        std::string ptt_before, ptt_after;
        bool prewarm_before, prewarm_after;
        // The complete call list of the save, registrations included. A failed save shows up as a
        // forward half, for the new settings, and a backward half, for the old ones.
        std::vector<std::string> hook_calls;
        std::size_t opens;  // microphone opens during the save
    };
    const std::string with_caps_lock = "register each CmdOrCtrl+Shift+Space|CapsLock|CmdOrCtrl+Shift+Semicolon";
    const std::string with_f5 = "register each CmdOrCtrl+Shift+Space|F5|CmdOrCtrl+Shift+Semicolon";
    // In the first row the save stops the hook and registers F5, then the write fails, so it
    // starts the hook and registers CapsLock again. With the key unchanged the registration
    // appears once. "Microphone closed" expects one open because the stream that the save closed
    // has to be opened again; "kept open" has one open too, but ends with no stream.
    const std::vector<Case> cases = {
        {"push-to-talk away from Caps Lock", "CapsLock", "F5", false, false,
         {"stop_hook", with_f5, "start_hook", with_caps_lock}, 0},
        {"push-to-talk to Caps Lock", "F5", "CapsLock", false, false,
         {"start_hook", with_caps_lock, "stop_hook", with_f5}, 0},
        {"microphone kept open", "CapsLock", "CapsLock", false, true, {with_caps_lock}, 1},
        {"microphone closed", "CapsLock", "CapsLock", true, false, {with_caps_lock}, 1},
    };
    for (const Case& c : cases) {
        CommandRig rig;
        Settings held = rig.held_settings();
        held.push_to_talk_hotkey = c.ptt_before;
        held.prewarm_microphone = c.prewarm_before;
        rig.hold_settings(held);
        testing::internal::CaptureStdout();
        if (c.prewarm_before) {
            ASSERT_TRUE(rig.rig.recorder().prewarm_audio(held.microphone));
        }
        const std::size_t opens_before = rig.rig.input->opens();
        // An ordinary file stands where the data folder should be, so nothing can be created
        // beneath that path. Unlike a folder without write permission, this also fails for a user
        // whom permissions do not stop.
        const fs::path blocker = rig.rig.dir.path() / "blocker";
        write_file(blocker, "a file where the data folder belongs");
        rig.rig.state->data_dir = blocker;

        Settings next = held;
        // A setting with no step of its own in the save. It shows in the record comparison below
        // whether a failed write still let new values into the held record.
        next.cloud_mode = "translate";
        next.push_to_talk_hotkey = c.ptt_after;
        next.prewarm_microphone = c.prewarm_after;
        // Standard output is already being captured here. GoogleTest allows one capture per stream
        // at a time, and standard error is a separate one.
        testing::internal::CaptureStderr();
        const Reply reply = rig.call("save_settings", settings_args(next));
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(reply.ok()) << c.name;
        EXPECT_FALSE(reply.error().empty()) << c.name;
        EXPECT_NE(err.find("[quorvel] Settings save failed: " + reply.error() + "\n"), std::string::npos) << err;
        EXPECT_EQ(rig.held_settings(), held) << c.name;
        EXPECT_EQ(fs::file_size(blocker), std::string("a file where the data folder belongs").size()) << c.name;
        // The save's shortcuts were registered first; they and the hook went
        // back.
        EXPECT_EQ(rig.hotkeys->calls(), c.hook_calls) << c.name;
        // The record of what is registered has to agree with the held settings again. The lock is
        // kept to the end of the loop body, and nothing after it in this pass calls a command.
        auto registered = rig.rig.state->registered_hotkeys.lock();
        ASSERT_TRUE(registered);
        EXPECT_EQ((*registered)->push_to_talk, c.ptt_before) << c.name;
        EXPECT_EQ(rig.rig.input->opens() - opens_before, c.opens) << c.name;
        EXPECT_EQ(rig.rig.input->open_streams(), c.prewarm_before ? 1u : 0u) << c.name;
    }
}

// A session without a Secret Service: the held tokens cannot be stored,
// but a save that changes no account field still writes the file, and the
// tokens stay in it (as an older version kept them) rather than being lost.
TEST_F(CommandsTest, SaveSettingsWritesTheFileWhenTheCredentialStoreIsOutOfReach) {
    const Settings held = signed_in(rig_.held_settings());
    rig_.hold_settings(held);
    // Set after the account is held, so the record has tokens that the store cannot take, as after
    // losing the service in a running session.
    rig_.credentials->set_unavailable(true);

    // Two saves with different languages show that the store being out of reach is not a one-time
    // allowance: the second save also succeeds, reports the same message and writes the file.
    for (const std::string language : {"kn", "ta"}) {
        Settings next = held;
        next.language = language;
        testing::internal::CaptureStderr();
        const Reply reply = rig_.call("save_settings", settings_args(next));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reply.ok()) << language << ": " << reply.error();
        EXPECT_EQ(err,
                  std::string("[quorvel] Could not store the sign-in tokens in the credential store; they stay in "
                              "the settings file: ") +
                      platform::MemoryCredentialStore::kUnavailableMessage + "\n")
            << language;
        Settings expected = held;
        expected.language = language;
        EXPECT_EQ(rig_.held_settings(), expected) << language;
        EXPECT_EQ(rig_.file_settings().language, language);
    }
    // The next start, still without the store, is signed in as before.
    testing::internal::CaptureStderr();
    // Loaded through the same unreachable store, so the tokens compared below can come from
    // nowhere but the settings file.
    const Settings next_start = Settings::load(rig_.rig.dir.path(), *rig_.credentials);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(next_start.id_token, held.id_token);
    EXPECT_EQ(next_start.refresh_token, held.refresh_token);
    EXPECT_TRUE(auth::current_status(next_start).signed_in);
}

// Settings changes leave tokens that did not change alone: with a keyring
// that has no default collection every write asks the user for a password,
// and the save waits behind the dialog. An item removed outside quorvel is
// written back by the next save, so the user is still signed in at the next
// start. Sign-in and sign-out still reach it.
TEST_F(CommandsTest, SaveSettingsWritesTheTokensToTheCredentialStoreOnlyWhenTheyChanged) {
    // The test keeps the plain store and gives the state a wrapper around it. Calls counted on
    // desktop_store are those the wrapper let through, which is what a user with a keyring would
    // notice.
    auto desktop_store = std::make_shared<platform::MemoryCredentialStore>();
    desktop_store->put(std::string(kCredentialService), "idToken", "id-token-1");
    desktop_store->put(std::string(kCredentialService), "refreshToken", "refresh-token-1");
    rig_.rig.state->credentials = std::make_shared<auth::RememberedCredentials>(desktop_store);
    // The held record comes from a start that read the tokens from the store.
    const Settings written = signed_in(rig_.held_settings());
    // Saved directly to the plain store, past the wrapper. The wrapper gets to know the tokens
    // from the load on the next line, as it would at a real start.
    ASSERT_TRUE(written.save(rig_.rig.dir.path(), *desktop_store));
    const Settings held = Settings::load(rig_.rig.dir.path(), *rig_.rig.state->credentials);
    ASSERT_EQ(held.id_token, "id-token-1");
    rig_.hold_settings(held);
    // Taken after the setup, whose own writes into the store would otherwise be counted as the
    // saves' writes.
    const std::size_t after_start = desktop_store->writes();

    // Whatever the starting value of this setting, the second and third saves differ from the one
    // before, so there are real changes to write and the store must still see none.
    for (const bool keep : {false, true, false}) {
        Settings next = held;
        next.keep_audio_clips = keep;
        const Reply reply = rig_.call("save_settings", settings_args(next));
        ASSERT_TRUE(reply.ok()) << reply.error();
    }
    EXPECT_EQ(desktop_store->writes(), after_start) << "no settings change wrote to the credential store";

    // The token items removed outside quorvel (a keyring manager).
    ASSERT_TRUE(desktop_store->remove(std::string(kCredentialService), "idToken"));
    ASSERT_TRUE(desktop_store->remove(std::string(kCredentialService), "refreshToken"));
    Settings next = held;
    next.cloud_mode = "translit";
    ASSERT_TRUE(rig_.call("save_settings", settings_args(next)).ok());
    EXPECT_EQ(desktop_store->items(),
              (platform::MemoryCredentialStore::Items{{{std::string(kCredentialService), "idToken"}, "id-token-1"},
                                                      {{std::string(kCredentialService), "refreshToken"},
                                                       "refresh-token-1"}}));
    // Read from the plain store and not through the wrapper, so remembered values cannot stand in
    // for items that are missing.
    const Settings next_start = Settings::load(rig_.rig.dir.path(), *desktop_store);
    EXPECT_EQ(next_start.id_token, "id-token-1");
    EXPECT_EQ(next_start.refresh_token, "refresh-token-1");

    ASSERT_TRUE(rig_.call("sign_out").ok());
    // sign_out answers before its tokens have left the store, so the check for an empty store has
    // to wait for that task first.
    rig_.settle_token_stores();
    EXPECT_TRUE(desktop_store->items().empty());
}

// Runs `work` on a thread of its own, as a hotkey's task or a sign-in's
// worker would, and waits for it up to a bound that only a thread left
// waiting reaches. Answers whether it finished; one that did not finishes
// later, and `pending` keeps it until then.
bool finishes_beside(std::function<void()> work, std::vector<std::future<void>>& pending) {
    // The future has to outlive this function: the destructor of a future from std::async waits
    // for its task. If the task were stuck on a lock that the caller's caller holds, a local
    // future would block here for good, and the time limit below would be useless.
    pending.push_back(std::async(std::launch::async, std::move(work)));
    return pending.back().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// A signed-in start on `rig` whose tokens are in `desktop_store`, behind the
// store that remembers them, as the program runs. Answers the held record.
Settings start_signed_in(CommandRig& rig, platform::MemoryCredentialStore& desktop_store) {
    // The state's credentials must already wrap desktop_store when this is called. The save goes
    // to the plain store and the load goes through the wrapper, which is how the wrapper comes to
    // know the tokens. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    const Settings written = signed_in(rig.held_settings());
    EXPECT_TRUE(written.save(rig.rig.dir.path(), desktop_store));
    const Settings held = Settings::load(rig.rig.dir.path(), *rig.rig.state->credentials);
    EXPECT_EQ(held.id_token, "id-token-1");
    rig.hold_settings(held);
    return held;
}

// An ordinary save confirms the unchanged tokens by their presence alone (a
// read would unlock a locked keyring, and the desktop would ask the user for
// its password), and asks the store nothing while it holds the settings
// lock: a dictation that copies the settings meanwhile does not wait for the
// store's answer.
TEST_F(CommandsTest, SaveSettingsReadsNoTokenAndHoldsNoLockWhileTheCredentialStoreAnswers) {
    auto desktop_store = std::make_shared<platform::MemoryCredentialStore>();
    desktop_store->put(std::string(kCredentialService), "idToken", "id-token-1");
    desktop_store->put(std::string(kCredentialService), "refreshToken", "refresh-token-1");
    rig_.rig.state->credentials = std::make_shared<auth::RememberedCredentials>(desktop_store);
    const Settings held = start_signed_in(rig_, *desktop_store);
    // The three counters are read after the start, which itself reads and writes tokens, so the
    // comparisons at the end cover the three saves and nothing else.
    const std::size_t reads = desktop_store->reads();
    const std::size_t writes = desktop_store->writes();
    const std::size_t checks = desktop_store->presence_checks();

    std::vector<std::future<void>> pending;
    int copies = 0;
    int waited = 0;
    // The callback runs while a store call is in progress and tries to take the settings lock from
    // another thread. If the save held that lock, the thread would wait for the save, the save for
    // the store, and the store for this callback, until the time limit ends the wait and counts it
    // in waited.
    desktop_store->run_during_calls([&] {
        if (waited > 0) {
            return;  // one copy left waiting shows it
        }
        // The thread does what a dictation does: it takes the settings lock and lets it go again.
        // It has to be another thread, since the one that is saving could not show whether others
        // are kept out.
        const bool copied = finishes_beside(
            [&state = *rig_.rig.state] { EXPECT_TRUE(state.settings.lock().ok()); }, pending);
        // The conditional yields one of the two variables itself and not a copy, so the increment
        // lands in the chosen counter.
        ++(copied ? copies : waited);
    });
    Settings next = held;
    for (const std::string mode : {"translit", "translate", "transcribe"}) {
        next.cloud_mode = mode;
        const Reply reply = rig_.call("save_settings", settings_args(next));
        ASSERT_TRUE(reply.ok()) << reply.error();
    }
    // The callback refers to local variables of this test, so it is taken off the store before
    // they are used for the checks and go out of scope.
    desktop_store->run_during_calls(nullptr);
    for (auto& copy : pending) {
        copy.get();
    }

    EXPECT_EQ(waited, 0) << "a copy of the settings waited for the credential store";
    // Without this the test would also pass if the callback had not run at all.
    EXPECT_GT(copies, 0);
    EXPECT_EQ(desktop_store->reads(), reads) << "no token was read";
    EXPECT_EQ(desktop_store->writes(), writes);
    // Three saves with two tokens each make six checks. Fewer would mean that a removed item could
    // go unnoticed; reads in their place would show in the reads counter above.
    EXPECT_EQ(desktop_store->presence_checks() - checks, 6u) << "each save confirmed both tokens";
    EXPECT_EQ(rig_.held_settings(), next);
    EXPECT_EQ(rig_.file_settings().cloud_mode, "transcribe");
}

// A sign-in or sign-out that completes while a save hands its tokens to the
// store (outside the settings lock): the save keeps the account that is
// held now and writes its own settings with it, and the store ends with the
// tokens of that account, though the save's own store of the earlier ones
// came last (a sign-out had removed them, so the save wrote them back).
TEST_F(CommandsTest, SaveSettingsKeepsAnAccountThatChangedWhileItsTokensWereStored) {
    using Items = platform::MemoryCredentialStore::Items;
    const std::string service(kCredentialService);
    // The command is what happens in the middle of the save; google_sub and items are the account
    // and the store content that must be left at the end, both decided by that command and not by
    // the save.
    struct Case {
        const char* name;
        const char* command;
        std::string google_sub;
        Items items;
    };
    const std::vector<Case> cases = {
        {"a sign-in of another account", "start_google_signin", "sub-2",
         Items{{{service, "idToken"}, "id-token-2"}, {{service, "refreshToken"}, "refresh-token-2"}}},
        {"a sign-out", "sign_out", "", Items{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop_store = std::make_shared<platform::MemoryCredentialStore>();
        CommandRig rig({}, std::make_shared<auth::RememberedCredentials>(desktop_store));
        // Replaced so that the sign-in answers a different account at once. It is captured by
        // nothing and returns the same patch each time, so it can be called from the thread that
        // runs the command.
        rig.env.run_signin = [] {
            auth::SigninPatch patch;
            patch.google_sub = "sub-2";
            patch.email = "grace@example.com";
            patch.id_token = "id-token-2";
            patch.refresh_token = "refresh-token-2";
            return Result<auth::SigninPatch>(patch);
        };
        const Settings held = start_signed_in(rig, *desktop_store);

        std::vector<std::future<void>> pending;
        // Lets the command run once. The command reaches the same store from other threads, so the
        // callback is entered again while the first entry is still waiting; exchange makes those
        // later entries return at once and not start a further command.
        std::atomic<bool> changed{false};
        // Runs at the first store call of the save and does not return until the sign-in or
        // sign-out is complete and its tokens are settled. The save's own store call finishes
        // after that, with the tokens of the old account, which is the order this test needs.
        desktop_store->run_during_calls([&] {
            if (changed.exchange(true)) {
                return;
            }
            EXPECT_TRUE(finishes_beside(
                [&] {
                    const Reply reply = rig.call(c.command);
                    EXPECT_TRUE(reply.ok()) << reply.error();
                    // Waits inside the worker for the command's token task too. Without it the
                    // task could run after the save, and the old tokens would not be the last ones
                    // stored.
                    rig.settle_token_stores();
                },
                pending));
        });
        Settings next = held;
        next.cloud_mode = "translit";
        const Reply reply = rig.call("save_settings", settings_args(next));
        for (auto& change : pending) {
            change.get();
        }
        ASSERT_TRUE(reply.ok()) << reply.error();
        // The save itself may leave token work behind when it finds that the account changed, so
        // the store is compared after that has finished as well.
        rig.settle_token_stores();
        desktop_store->run_during_calls(nullptr);

        const Settings now = rig.held_settings();
        // The result is a mix on purpose: the account comes from the command that ran in the
        // middle, cloud_mode from the save around it. Neither may overwrite the other's part, in
        // the held record or in the file.
        EXPECT_EQ(now.google_sub, c.google_sub);
        EXPECT_EQ(now.cloud_mode, "translit");
        const Settings file = rig.file_settings();
        EXPECT_EQ(file.google_sub, c.google_sub);
        EXPECT_EQ(file.cloud_mode, "translit");
        EXPECT_EQ(desktop_store->items(), c.items);
    }
}

// Sign-in and sign-out hand the tokens to the credential store without the
// settings lock: a write into a locked keyring waits for the user at its
// unlock dialog, and a push-to-talk press copies the settings meanwhile.
// Sign-out answers on the main thread, which never waits for the store: its
// tokens leave the store on a task, after the account left the record.
TEST_F(CommandsTest, SignInAndSignOutHoldNoLockWhileTheCredentialStoreAnswers) {
    using Items = platform::MemoryCredentialStore::Items;
    const std::string service(kCredentialService);
    struct Case {
        const char* name;
        const char* command;
        Items items;
    };
    const Case cases[] = {
        {"sign-in", "start_google_signin",
         Items{{{service, "idToken"}, "id-token-2"}, {{service, "refreshToken"}, "refresh-token-2"}}},
        {"sign-out", "sign_out", Items{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop_store = std::make_shared<platform::MemoryCredentialStore>();
        CommandRig rig({}, std::make_shared<auth::RememberedCredentials>(desktop_store));
        rig.env.run_signin = [] {
            auth::SigninPatch patch;
            patch.google_sub = "sub-2";
            patch.email = "grace@example.com";
            patch.id_token = "id-token-2";
            patch.refresh_token = "refresh-token-2";
            return Result<auth::SigninPatch>(patch);
        };
        const Settings held = start_signed_in(rig, *desktop_store);
        // A baseline after the start, used to prove that the command really reached the store. A
        // command that skipped the store would pass the lock checks without testing them.
        const std::size_t calls = desktop_store->calls();

        // The command is called on this thread, which stands for the main thread. Store calls that
        // arrive with this id are counted in on_caller, and the test expects none for sign-in as
        // well as for sign-out.
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::future<void>> pending;
        // Atomic because the callback is expected to run on other threads than the one that checks
        // the counters below.
        std::atomic<int> copies{0};
        std::atomic<int> waited{0};
        std::atomic<int> on_caller{0};
        desktop_store->run_during_calls([&] {
            if (std::this_thread::get_id() == caller) {
                ++on_caller;
            }
            if (waited > 0) {
                return;  // one copy left waiting shows it
            }
            const bool copied = finishes_beside(
                [&state = *rig.rig.state] { EXPECT_TRUE(state.settings.lock().ok()); }, pending);
            ++(copied ? copies : waited);
        });
        const Reply reply = rig.call(c.command);
        // Comes before the callback is removed, so that the store calls of the command's task are
        // observed as well. For sign-out these are the ones that matter.
        rig.settle_token_stores();
        desktop_store->run_during_calls(nullptr);
        for (auto& copy : pending) {
            copy.get();
        }
        ASSERT_TRUE(reply.ok()) << reply.error();

        EXPECT_GT(desktop_store->calls(), calls) << "the store was reached";
        EXPECT_EQ(waited, 0) << "a copy of the settings waited for the credential store";
        EXPECT_GT(copies, 0);
        EXPECT_EQ(on_caller, 0) << "the command's own thread waited for the credential store";
        EXPECT_EQ(desktop_store->items(), c.items);
        // The held record and the file agree on the account, and the next check shows that it is
        // no longer sub-1: sub-2 after the sign-in, none after the sign-out.
        EXPECT_EQ(rig.held_settings().google_sub, rig.file_settings().google_sub);
        EXPECT_NE(rig.held_settings().google_sub, held.google_sub);
    }
}

// A save of the signed-out record that the user makes while a sign-in
// stores its tokens: the save removes the tokens it does not have (the
// sign-in's first one among them) and writes its file before the sign-in
// takes the account. The sign-in still leaves both its tokens in the store.
TEST_F(CommandsTest, ASignInKeepsItsTokensWhenASaveComesBetweenItsStoreAndItsAccount) {
    auto desktop_store = std::make_shared<platform::MemoryCredentialStore>();
    rig_.rig.state->credentials = std::make_shared<auth::RememberedCredentials>(desktop_store);
    rig_.env.run_signin = [] {
        auth::SigninPatch patch;
        patch.google_sub = "sub-2";
        patch.email = "grace@example.com";
        patch.id_token = "id-token-2";
        patch.refresh_token = "refresh-token-2";
        return Result<auth::SigninPatch>(patch);
    };
    // Copied while nobody is signed in, so this save has no tokens and its idea of the right store
    // content is an empty one. That is what makes it remove the token the sign-in has just stored.
    Settings next = rig_.held_settings();
    next.language = "kn";

    std::vector<std::future<void>> pending;
    // Counts the store calls of the sign-in and of the save inside it. The comparison with exactly
    // 2 starts the save once; its own calls are numbered from 3 and pass straight through.
    std::atomic<int> calls{0};
    desktop_store->run_during_calls([&] {
        // The sign-in's second write: its first token is in the store.
        if (++calls != 2) {
            return;
        }
        EXPECT_TRUE(finishes_beside(
            [&] {
                const Reply saved = rig_.call("save_settings", settings_args(next));
                EXPECT_TRUE(saved.ok()) << saved.error();
            },
            pending));
    });
    const Reply reply = rig_.call("start_google_signin");
    // The save's thread is joined before the checks, and before the objects that its function
    // refers to go away.
    for (auto& save : pending) {
        save.get();
    }
    ASSERT_TRUE(reply.ok()) << reply.error();
    rig_.settle_token_stores();
    desktop_store->run_during_calls(nullptr);

    const std::string service(kCredentialService);
    EXPECT_EQ(desktop_store->items(),
              (platform::MemoryCredentialStore::Items{{{service, "idToken"}, "id-token-2"},
                                                      {{service, "refreshToken"}, "refresh-token-2"}}));
    // Both actions survive: the account comes from the sign-in and the language from the save that
    // ran inside it. Had the sign-in put back the record it started from, the language would be
    // lost.
    EXPECT_EQ(rig_.held_settings().google_sub, "sub-2");
    EXPECT_EQ(rig_.held_settings().language, "kn");
    const Settings file = rig_.file_settings();
    EXPECT_EQ(file.google_sub, "sub-2");
    EXPECT_EQ(file.language, "kn");
}

// The user dismissed the keyring's unlock dialog at a save that had to write
// a token back (its item was gone): the token stays in the settings file,
// and the later saves neither ask for it again (each would bring the dialog
// back) nor lose it.
TEST_F(CommandsTest, SaveSettingsDoesNotAskAgainForATokenTheCredentialStoreRefused) {
    auto desktop_store = std::make_shared<platform::MemoryCredentialStore>();
    rig_.rig.state->credentials = std::make_shared<auth::RememberedCredentials>(desktop_store);
    const Settings held = start_signed_in(rig_, *desktop_store);
    // With the item gone the next save has to write, as an unchanged token that is still present
    // would not be offered to the store. refreshToken stays, so exactly one token is concerned.
    ASSERT_TRUE(desktop_store->remove(std::string(kCredentialService), "idToken"));
    desktop_store->refuse_writes("Cancelled by the user");
    const std::size_t writes = desktop_store->writes();

    Settings next = held;
    // The language alternates between kn and ta, so consecutive saves differ. Standard error names
    // the refusal at each of them, although the store was asked for a write just at the first: the
    // answer is remembered and reported again.
    for (int save = 0; save < 5; ++save) {
        next.language = save % 2 == 0 ? "kn" : "ta";
        testing::internal::CaptureStderr();
        const Reply reply = rig_.call("save_settings", settings_args(next));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reply.ok()) << save << ": " << reply.error();
        EXPECT_NE(err.find("Cancelled by the user"), std::string::npos) << save << ": " << err;
    }
    // The refused attempt counts as a write here. Five saves that each asked would give 5; the one
    // that found the item missing gives 1.
    EXPECT_EQ(desktop_store->writes() - writes, 1u) << "the refused token was offered again";
    EXPECT_EQ(rig_.held_settings(), next);

    // Nothing was lost: the file keeps the token the store did not take.
    desktop_store->refuse_writes(std::nullopt);
    testing::internal::CaptureStderr();
    // The plain store now has refreshToken but no idToken, so the id token checked below has to
    // come from the settings file. Loading past the wrapper also rules out a remembered value.
    const Settings next_start = Settings::load(rig_.rig.dir.path(), *desktop_store);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(next_start.id_token, held.id_token);
    EXPECT_EQ(next_start.refresh_token, held.refresh_token);
    EXPECT_TRUE(auth::current_status(next_start).signed_in);
}

// Switching the kept-open microphone off while a recording runs: the
// recording keeps its stream and its speech; its stop closes the stream.
TEST_F(CommandsTest, PrewarmSwitchedOffDuringARecordingClosesTheStreamAtItsStop) {
    Settings held = rig_.held_settings();
    held.prewarm_microphone = true;
    rig_.hold_settings(held);
    // The transcriber's plain text comes back as "Keep every word." since the dictation clean-up
    // adds the capital and the full stop. The expected texts further down have this form for the
    // same reason.
    rig_.rig.transcriber->answer("keep every word");

    testing::internal::CaptureStdout();
    ASSERT_EQ(rig_.call("toggle_recording").json(), "\"recording\"");
    rig_.rig.speak();
    Settings next = held;
    next.prewarm_microphone = false;
    // The save arrives between two stretches of speech. It has to succeed and record the switch as
    // off while leaving the open stream to the recording.
    const Reply saved = rig_.call("save_settings", settings_args(next));
    EXPECT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(rig_.call("get_recording_state").json(), "\"Recording\"");
    EXPECT_EQ(rig_.rig.input->open_streams(), 1u);
    rig_.rig.speak();

    const Reply stopped = rig_.call("toggle_recording");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ(stopped.value().get<std::string>(), "Keep every word.");
    EXPECT_EQ(rig_.call("get_recording_state").json(), "\"Ready\"");
    // The switch was read again at the stop. With it still on, the stream would have stayed open
    // for the next recording.
    EXPECT_EQ(rig_.rig.input->open_streams(), 0u);
}

// Switching the kept-open microphone off while a dictation is transcribing:
// the microphone closes once the dictation is back in Ready, not at the end
// of some later one; switched on again before that, it stays open.
TEST_F(CommandsTest, PrewarmSwitchedOffWhileTranscribingClosesTheMicrophoneBackInReady) {
    struct Case {
        std::string name;
        // More than one value means several saves during the same transcription. What counts is
        // the last one, not whether the switch was off at some moment.
        std::vector<bool> switches;  // prewarm values saved while transcribing
        std::size_t open_after;
    };
    const std::vector<Case> cases = {
        {"off", {false}, 0},
        {"off, then on again", {false, true}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings held = rig_.held_settings();
        held.prewarm_microphone = true;
        rig_.hold_settings(held);
        ASSERT_TRUE(rig_.rig.recorder().prewarm_audio(held.microphone));
        const std::size_t opens = rig_.rig.input->opens();
        // Both rows use the same rig, so the transcriber may have calls from the row before.
        // Waiting below for calls + 1 waits for this row's call.
        const std::size_t calls = rig_.rig.transcriber->calls().size();
        rig_.rig.transcriber->answer("keep every word");

        testing::internal::CaptureStdout();
        ASSERT_EQ(rig_.call("toggle_recording").json(), "\"recording\"");
        rig_.rig.speak();
        // Has to come before the stopping toggle. The transcriber then keeps its call waiting,
        // which holds the dictation in Transcribing for as long as the saves below need.
        rig_.rig.transcriber->hold();
        std::optional<Reply> stopped;
        // The stopping toggle does not return until the text is there, so it gets its own thread
        // and this one stays free to save. The reply is put into an optional and read after join.
        std::thread stopper([&] { stopped.emplace(rig_.call("toggle_recording")); });
        // Until the transcriber has been called, the state could still be Recording. Waiting for
        // the call makes the state check on the next line certain.
        EXPECT_TRUE(rig_.rig.transcriber->wait_for_calls(calls + 1));
        EXPECT_EQ(rig_.call("get_recording_state").json(), "\"Transcribing\"");
        Settings next = held;
        for (const bool prewarm : c.switches) {
            next.prewarm_microphone = prewarm;
            const Reply saved = rig_.call("save_settings", settings_args(next));
            EXPECT_TRUE(saved.ok()) << saved.error();
        }
        // The dictation under way keeps its stream until it is done.
        EXPECT_EQ(rig_.rig.input->open_streams(), 1u);

        // Release comes before join. In the other order join would wait for a transcription that
        // nothing lets go.
        rig_.rig.transcriber->release();
        stopper.join();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(stopped && stopped->ok()) << (stopped ? stopped->error() : "no reply");
        EXPECT_EQ(stopped->value().get<std::string>(), "Keep every word.");
        EXPECT_EQ(rig_.call("get_recording_state").json(), "\"Ready\"");
        EXPECT_EQ(rig_.rig.input->open_streams(), c.open_after);
        // No open was added since the first prewarm: the recording used the stream that was
        // already there, and in "off, then on again" the stream stayed open and was not closed and
        // opened anew.
        EXPECT_EQ(rig_.rig.input->opens(), opens);
    }
}

TEST_F(CommandsTest, SaveSettingsRegistersTheNewHotkeys) {
    // Push-to-talk is CapsLock before and after this save, so the expected call list has the
    // registration and no hook call. Toggle and fix-up do change, and the new ones are registered.
    Settings next = with_hotkeys(rig_.held_settings(), "F9", "CapsLock", "F10");
    const Reply reply = rig_.call("save_settings", settings_args(next));
    EXPECT_EQ(reply.json(), "null") << reply.error();
    EXPECT_EQ(rig_.hotkeys->calls(), std::vector<std::string>{"register each F9|CapsLock|F10"});
    EXPECT_EQ(rig_.held_settings(), next);
    EXPECT_EQ(rig_.file_settings(), next);
}

// Another program holds a combination of the save: the system refused it
// and the previous shortcuts are registered again. The file and the held
// record say so too, so the next start does not take the refused one; the
// save's other settings stay saved, and the Caps Lock hook follows the
// push-to-talk key that is back. The reply names the key as the user's
// layout shows it and says what to do; standard error has it too.
TEST_F(CommandsTest, SaveSettingsRefusedByTheSystemKeepsTheRegisteredShortcuts) {
    // The same combination in three forms: the stored accelerator, the reason given by the
    // registration, and the text for the user, in which CmdOrCtrl and KeyJ become Ctrl and J and
    // the advice is added.
    const std::string taken = "CmdOrCtrl+Alt+KeyJ";
    const std::string kReason = "CmdOrCtrl+Alt+KeyJ is already taken by another application";
    const std::string kRefused = "Ctrl+Alt+J is already taken by another application. Choose another combination.";
    struct Case {
        std::string name;
        Settings before, after;
        std::vector<std::string> calls;
        std::string error;
        // What the user's layout shows for a key. An empty table falls back to the plain name,
        // KeyJ as J; an entry replaces it, as in the fix-up row.
        shell::KeyLabels labels = {};
    };
    const Settings base = rig_.held_settings();
    // Two starting sets, one with push-to-talk on CapsLock and one on F5, so that a refused save
    // can be tried with the hook going off, going on and not being touched.
    const Settings usual = with_hotkeys(base, "CmdOrCtrl+Shift+Space", "CapsLock", "CmdOrCtrl+Shift+Semicolon");
    const Settings keyed = with_hotkeys(base, "CmdOrCtrl+Shift+Space", "F5", "F10");
    const std::string usual_set = "register each CmdOrCtrl+Shift+Space|CapsLock|CmdOrCtrl+Shift+Semicolon";
    const std::string keyed_set = "register each CmdOrCtrl+Shift+Space|F5|F10";
    // In "push-to-talk away from Caps Lock" the save stops the hook and tries the new set; the
    // refusal then makes it start the hook and register the old set. The rows without a change of
    // hook have just the two registrations, the new set and then the old one.
    const std::vector<Case> cases = {
        {"toggle", usual, with_hotkeys(usual, taken, "CapsLock", "CmdOrCtrl+Shift+Semicolon"),
         {"register each CmdOrCtrl+Alt+KeyJ|CapsLock|CmdOrCtrl+Shift+Semicolon", usual_set}, kRefused},
        {"push-to-talk away from Caps Lock", usual,
         with_hotkeys(usual, "CmdOrCtrl+Shift+Space", taken, "CmdOrCtrl+Shift+Semicolon"),
         {"stop_hook", "register each CmdOrCtrl+Shift+Space|CmdOrCtrl+Alt+KeyJ|CmdOrCtrl+Shift+Semicolon",
          "start_hook", usual_set},
         kRefused},
        {"toggle with push-to-talk to Caps Lock", keyed, with_hotkeys(keyed, taken, "CapsLock", "F10"),
         {"start_hook", "register each CmdOrCtrl+Alt+KeyJ|CapsLock|F10", "stop_hook", keyed_set}, kRefused},
        {"fix-up, with a Russian layout", keyed, with_hotkeys(keyed, "CmdOrCtrl+Shift+Space", "F5", taken),
         {"register each CmdOrCtrl+Shift+Space|F5|CmdOrCtrl+Alt+KeyJ", keyed_set},
         "Ctrl+Alt+\xD0\x9E is already taken by another application. Choose another combination.",
         {{"KeyJ", "\xD0\x9E"}}},
    };
    for (const Case& c : cases) {
        CommandRig rig;
        rig.key_labels = c.labels;
        rig.hold_settings(c.before);
        // Registers the old set first, so there is something to go back to. The calls are then
        // cleared and the refusal is set after that, which leaves in the list just what the save
        // does.
        ASSERT_TRUE(rig.hotkeys->register_each(rig.env.app, *rig.rig.state, rig.held_settings()).empty());
        rig.hotkeys->clear();
        rig.hotkeys->refuse(taken, kReason);
        Settings next = c.after;
        // Changed in every row next to the shortcut, to show that a refused shortcut makes the
        // reply an error without discarding the rest of the save.
        next.cloud_language = "hi-IN";

        testing::internal::CaptureStderr();
        const Reply reply = rig.call("save_settings", settings_args(next));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply.error(), c.error) << c.name;
        // Searched for and not compared whole, as other lines may be written to standard error on
        // the way.
        EXPECT_NE(err.find("[quorvel] Settings save failed: " + c.error + "\n"), std::string::npos) << err;
        EXPECT_EQ(rig.hotkeys->calls(), c.calls) << c.name;
        Settings expected = c.before;
        expected.cloud_language = "hi-IN";
        EXPECT_EQ(rig.held_settings(), expected) << c.name;
        EXPECT_EQ(rig.file_settings(), expected) << c.name;
        auto registered = rig.rig.state->registered_hotkeys.lock();
        ASSERT_TRUE(registered);
        EXPECT_EQ((*registered)->toggle, c.before.toggle_hotkey) << c.name;
        EXPECT_EQ((*registered)->push_to_talk, c.before.push_to_talk_hotkey) << c.name;
        EXPECT_EQ((*registered)->fixup, c.before.fixup_hotkey) << c.name;
    }
}

// The save's shortcuts are registered before the file is written, and the
// file is written once, with the shortcuts that are registered: a data
// folder that stops taking files in between leaves the file, the held
// record and the registrations as they were before the save.
TEST_F(CommandsTest, SaveSettingsWritesTheFileOnceWithTheShortcutsRegistered) {
    const std::string taken = "CmdOrCtrl+Alt+KeyJ";
    struct Case {
        std::string name;
        std::string toggle;      // what the save asks for
        bool folder_lost;        // the data folder takes no file once the shortcuts are registered
        std::string error;       // empty: saved
        // How often the save may write the settings file. It stays 1 for a refused shortcut: the
        // file is written after it is known which shortcuts are registered, so it is not written
        // with the refused one and then corrected.
        std::size_t file_writes;
    };
    const std::vector<Case> cases = {
        {"a free toggle", "CmdOrCtrl+Alt+KeyK", false, "", 1},
        {"a taken toggle", taken, false,
         "Ctrl+Alt+J is already taken by another application. Choose another combination.", 1},
        {"a free toggle, the folder lost", "CmdOrCtrl+Alt+KeyK", true, "folder", 0},
        {"a taken toggle, the folder lost", taken, true, "folder", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRig rig;
        // Signed in: each write of the file stores the two tokens.
        const Settings before = signed_in(rig.held_settings());
        // Writes the file that the rows with a lost folder must find unchanged at the end. The
        // rig's store is used without the remembering wrapper, so a later write of the file can be
        // counted by its tokens.
        ASSERT_TRUE(before.save(rig.rig.dir.path(), *rig.credentials));
        rig.hold_settings(before);
        ASSERT_TRUE(rig.hotkeys->register_each(rig.env.app, *rig.rig.state, before).empty());
        rig.hotkeys->refuse(taken, taken + " is already taken by another application");
        const fs::path blocker = rig.rig.dir.path() / "blocker";
        if (c.folder_lost) {
            // Runs once the next registration is done and then puts a file in place of the data
            // folder. The write that follows fails at just that point, which a folder blocked
            // before the save could not show apart from an earlier check.
            rig.hotkeys->after_next_register([&] {
                write_file(blocker, "a file where the data folder belongs");
                rig.rig.state->data_dir = blocker;
            });
        }
        const std::size_t writes_before = rig.credentials->writes();
        Settings next = before;
        next.toggle_hotkey = c.toggle;
        next.cloud_mode = "translit";

        testing::internal::CaptureStderr();
        const Reply reply = rig.call("save_settings", settings_args(next));
        testing::internal::GetCapturedStderr();
        // The two tokens per write turn the store's counter into a counter of file writes: one
        // write adds 2, and a save that does not get as far adds 0.
        EXPECT_EQ(rig.credentials->writes() - writes_before, 2 * c.file_writes);
        Settings expected = before;
        if (c.error.empty()) {
            EXPECT_EQ(reply.json(), "null") << reply.error();
            expected = next;
        } else if (c.error == "folder") {
            // The text of the error depends on the file system, so just the failure is checked.
            // Expected is still the record from before, including the old cloud_mode.
            EXPECT_FALSE(reply.ok());
        } else {
            EXPECT_EQ(reply.error(), c.error);
            // The refused toggle goes back to the old one while the other setting is kept, so
            // expected is the old record with that single change.
            expected.cloud_mode = "translit";
        }
        EXPECT_EQ(rig.held_settings(), expected);
        // The state points to its real folder again before the file is read. For the lost folder
        // this shows the file as it was before the save, as the write did not reach it.
        rig.rig.state->data_dir = rig.rig.dir.path();
        EXPECT_EQ(rig.file_settings(), expected);
        auto registered = rig.rig.state->registered_hotkeys.lock();
        ASSERT_TRUE(registered);
        EXPECT_EQ((*registered)->toggle, expected.toggle_hotkey);
    }
}

// Another program has held one of the shortcuts since start-up. A save
// that leaves it as it is succeeds (nothing to do with shortcuts may fail
// for it); a save that asks for a held combination is refused and the
// previous shortcuts come back each on its own, so the one still held
// takes no other down. The registered record always says what is held.
TEST_F(CommandsTest, SaveSettingsWhileAnotherProgramHoldsAShortcut) {
    const std::string held = "CmdOrCtrl+Alt+KeyJ";
    const std::string other = "CmdOrCtrl+Alt+KeyK";
    const std::string reason = " is already taken by another application";
    const std::string refused_other = "Ctrl+Alt+K" + reason + ". Choose another combination.";
    // The first three texts are what the save sends. The last three are what is registered
    // afterwards, which can differ from the saved record: in "unchanged, still held" the record
    // keeps the toggle, while the registration has none.
    struct Case {
        std::string name;
        std::string toggle, push_to_talk, fixup;  // what the save asks for
        bool release = false;                     // the other program lets go first
        std::string error;                        // empty: saved
        // The record afterwards; empty: none registered.
        std::string toggle_after, push_to_talk_after, fixup_after;
    };
    const std::string toggle = "CmdOrCtrl+Shift+Space";
    const std::string fixup = "CmdOrCtrl+Shift+Semicolon";
    // Before each save the toggle is `held`, refused since start-up.
    const std::vector<Case> cases = {
        {"unchanged, still held", held, "F5", fixup, false, "", "", "F5", fixup},
        {"unchanged, let go meanwhile", held, "F5", fixup, true, "", held, "F5", fixup},
        {"changed to a held one", held, "F5", other, false, refused_other, "", "F5", fixup},
        {"push-to-talk changed to a held one", held, other, fixup, false, refused_other, "", "F5", fixup},
        {"the held toggle changed to a free one", toggle, "F5", fixup, false, "", toggle, "F5", fixup},
        {"another changed to a free one", held, "F6", "F10", false, "", "", "F6", "F10"},
        {"the fix-up cleared", held, "F5", "", false, "", "", "F5", ""},
    };
    for (const Case& c : cases) {
        CommandRig rig;
        const Settings before = with_hotkeys(rig.held_settings(), held, "F5", fixup);
        rig.hold_settings(before);
        rig.hotkeys->refuse(held, held + reason);
        rig.hotkeys->refuse(other, other + reason);
        // The call answers the shortcuts it could not register. Just the toggle is in this list;
        // the second refused combination is not part of the starting record and matters when a
        // save asks for it.
        ASSERT_EQ(rig.hotkeys->register_each(rig.env.app, *rig.rig.state, rig.held_settings()).size(), 1u) << c.name;
        if (c.release) {
            rig.hotkeys->release(held);
        }
        Settings next = with_hotkeys(before, c.toggle, c.push_to_talk, c.fixup);
        // Flipped in all rows, so there is an ordinary change to save even where the shortcuts
        // stay the same, and it must be kept where they are refused.
        next.save_transcriptions = !before.save_transcriptions;

        testing::internal::CaptureStderr();
        const Reply reply = rig.call("save_settings", settings_args(next));
        testing::internal::GetCapturedStderr();
        Settings expected = next;
        if (c.error.empty()) {
            EXPECT_EQ(reply.json(), "null") << c.name << ": " << reply.error();
        } else {
            EXPECT_EQ(reply.error(), c.error) << c.name;
            // After a refusal all three shortcuts go back to the old record, also the toggle that
            // is not registered. The user's choice is kept in the settings, so it can work again
            // once the other program lets go.
            expected = with_hotkeys(next, held, "F5", fixup);
        }
        EXPECT_EQ(rig.held_settings(), expected) << c.name;
        EXPECT_EQ(rig.file_settings(), expected) << c.name;
        auto registered = rig.rig.state->registered_hotkeys.lock();
        ASSERT_TRUE(registered);
        // Turns the table's empty text into nullopt, which is how the registered record says that
        // a shortcut is not registered. A cleared shortcut and a refused one look the same there.
        auto named = [](const std::string& text) {
            return text.empty() ? std::nullopt : std::optional<std::string>(text);
        };
        EXPECT_EQ((*registered)->toggle, named(c.toggle_after)) << c.name;
        EXPECT_EQ((*registered)->push_to_talk, named(c.push_to_talk_after)) << c.name;
        EXPECT_EQ((*registered)->fixup, named(c.fixup_after)) << c.name;
    }
}

// The Recording section asks which of the held shortcuts do not work and
// why, for as long as they do not: one another program has held since
// start-up is named, in the user's layout, until a save registers it.
TEST_F(CommandsTest, ShortcutStatusNamesTheHeldShortcutsThatAreNotRegistered) {
    const std::string held = "CmdOrCtrl+Shift+Semicolon";
    const Settings before = with_hotkeys(rig_.held_settings(), "CmdOrCtrl+Shift+Space", "CapsLock", held);
    rig_.hold_settings(before);
    // The user's layout is used for the message alone. The reply also carries the accelerator in
    // its stored form, which does not change with the layout.
    rig_.key_labels = {{"Semicolon", "\xC3\x96"}};
    EXPECT_EQ(rig_.call("get_shortcut_status").json(), "[]");

    rig_.hotkeys->refuse(held, held + " is already taken by another application");
    ASSERT_EQ(rig_.hotkeys->register_each(rig_.env.app, *rig_.rig.state, before).size(), 1u);
    // The outer braces make an array with one element and the inner ones an object from key and
    // value pairs. One entry is expected: toggle and push-to-talk were registered and are not
    // listed.
    const nlohmann::json unavailable = nlohmann::json::array({{
        {"action", "fix-up"},
        {"accelerator", held},
        {"message", "Ctrl+Shift+\xC3\x96 is already taken by another application. Choose another combination."},
    }});
    EXPECT_EQ(rig_.call("get_shortcut_status").value(), unavailable);

    // A save that another combination refuses leaves the held one named.
    rig_.hotkeys->refuse("F7", "F7 is already taken by another application");
    testing::internal::CaptureStderr();
    // The toggle F7 is refused, so the save goes back to the old shortcuts and tries them again.
    // The fix-up is refused once more and stays listed; F7 is not, since it did not become part of
    // the held record.
    EXPECT_FALSE(rig_.call("save_settings", settings_args(with_hotkeys(before, "F7", "CapsLock", held))).ok());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig_.call("get_shortcut_status").value(), unavailable);

    // The other program let go: the next save registers it.
    rig_.hotkeys->release(held);
    Settings next = before;
    // No shortcut is changed by this save. That the list is empty afterwards shows that a save
    // registers the shortcuts anyway and so picks up one that has become free.
    next.cloud_mode = "translit";
    ASSERT_TRUE(rig_.call("save_settings", settings_args(next)).ok());
    EXPECT_EQ(rig_.call("get_shortcut_status").json(), "[]");
}

// ---- the small settings and recording commands ----

TEST_F(CommandsTest, HotkeyCaptureFlagFollowsTheCommand) {
    // The lock gives a result, which holds the guard, which leads to the flag, hence the two
    // stars. A lock that fails reads as false. The guard is gone when the lambda returns, before
    // the next command needs it.
    auto flag = [this] {
        auto held = rig_.rig.state->hotkey_capture_active.lock();
        return held && **held;
    };
    EXPECT_EQ(rig_.call("set_hotkey_capture_active", R"({"active":true})").json(), "null");
    EXPECT_TRUE(flag());
    EXPECT_EQ(rig_.call("set_hotkey_capture_active", R"({"active":false})").json(), "null");
    EXPECT_FALSE(flag());
    // The shortcuts let go of their keys for the capture and take them back.
    EXPECT_EQ(rig_.hotkeys->calls(), (std::vector<std::string>{"capture_on", "capture_off"}));
}

// Transcription needs no local model here, so the check says true for an empty name as for "tiny",
// and the download does nothing and announces nothing. The argument is still required: a missing
// key is an error and not a default.
TEST_F(CommandsTest, ModelCommandsLookAtNothing) {
    EXPECT_EQ(rig_.call("check_model_downloaded", R"({"modelSize":""})").json(), "true");
    EXPECT_EQ(rig_.call("check_model_downloaded", R"({"modelSize":"tiny"})").json(), "true");
    EXPECT_EQ(rig_.call("check_model_downloaded", "{}").error(),
              "command check_model_downloaded missing required key modelSize");
    EXPECT_EQ(rig_.call("download_model", R"({"modelSize":"tiny"})").json(), "null");
    EXPECT_TRUE(rig_.event_lines().empty());
}

TEST_F(CommandsTest, ResolvedModelDirTrimsTheSettingOrFallsBackToTheDataDirectory) {
    const std::string data = rig_.rig.dir.path().string();
    struct Case {
        std::string model_dir;
        std::string expected;
    };
    // The texts with \xff are split because a hex escape takes in all hex digits that follow, and
    // the e of "els" would be one. The byte is not valid UTF-8, which a JSON reply cannot carry,
    // so it comes back as the replacement character, the bytes EF BF BD.
    const std::vector<Case> cases = {
        {"", data},
        {"   \t", data},
        {"  /srv/models  ", "/srv/models"},
        {"/tmp/mod\xff"
         "els",
         "/tmp/mod\xEF\xBF\xBD"
         "els"},
    };
    for (const Case& c : cases) {
        Settings s = rig_.held_settings();
        s.model_dir = c.model_dir;
        rig_.hold_settings(s);
        const Reply reply = rig_.call("resolved_model_dir");
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply.value().get<std::string>(), c.expected) << c.model_dir;
    }
}

TEST_F(CommandsTest, ListMicrophonesAnswersTheDevicesInOrder) {
    EXPECT_EQ(rig_.call("list_microphones").json(), "[]");
    // The default device is second on purpose: the reply keeps the order of the list and marks the
    // default instead of moving it to the front. The JSON is compared as text, so the key order is
    // checked too.
    rig_.microphones = {MicDevice{"USB Mic", false}, MicDevice{"Built-in", true}};
    EXPECT_EQ(rig_.call("list_microphones").json(),
              R"([{"name":"USB Mic","is_default":false},{"name":"Built-in","is_default":true}])");
}

TEST_F(CommandsTest, RecordingStateAndToggle) {
    EXPECT_EQ(rig_.call("get_recording_state").json(), "\"Ready\"");
    rig_.rig.transcriber->answer("hello there");

    testing::internal::CaptureStdout();
    // The same command answers two kinds of text: the word "recording" when it starts, and the
    // finished dictation when it stops. The state command spells its answer with a capital, so the
    // two are easy to mix up.
    EXPECT_EQ(rig_.call("toggle_recording").json(), "\"recording\"");
    EXPECT_EQ(rig_.call("get_recording_state").json(), "\"Recording\"");
    rig_.rig.speak();
    const Reply stopped = rig_.call("toggle_recording");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ(stopped.value().get<std::string>(), "Hello there.");
    EXPECT_EQ(rig_.call("get_recording_state").json(), "\"Ready\"");
}

TEST_F(CommandsTest, ToggleRecordingAnswersTheRecordersError) {
    Settings s = rig_.held_settings();
    s.microphone = "Nope";
    rig_.hold_settings(s);
    // The recorder's message is handed on unchanged. The state must be Ready afterwards, as
    // otherwise the next toggle would be taken as the stop of a recording that did not start.
    EXPECT_EQ(rig_.call("toggle_recording").error(), "Microphone 'Nope' not found");
    EXPECT_EQ(rig_.call("get_recording_state").json(), "\"Ready\"");
}

TEST_F(CommandsTest, OpenExternalAcceptsOnlyWebAndMailAddresses) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://example.com/privacy", true},
        {"http://example.com", true},
        {"mailto:help@example.com", true},
        {"mailto:", true},
        {"http://", true},
        {"HTTPS://example.com", false},
        {" https://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"", false},
    };
    // Collected over all rows and compared once at the end. This covers the order and also that no
    // refused address reached the opener.
    std::vector<std::string> expected_opened;
    for (const Case& c : cases) {
        nlohmann::json args = {{"url", c.url}};
        const Reply reply = rig_.call("open_external", args.dump());
        if (c.allowed) {
            EXPECT_EQ(reply.json(), "null") << c.url << ": " << reply.error();
            expected_opened.push_back(c.url);
        } else {
            EXPECT_EQ(reply.error(), "only http(s) and mailto urls are allowed") << c.url;
        }
    }
    EXPECT_EQ(rig_.opener->opened(), expected_opened);

    // An allowed address can still fail to open. The opener's own message then becomes the error
    // of the command.
    rig_.opener->fail("no browser found");
    EXPECT_EQ(rig_.call("open_external", R"({"url":"https://example.com"})").error(), "no browser found");
}

// ---- store and learning commands ----

TEST_F(CommandsTest, SinceBound) {
    // Zero and negative numbers of days mean no bound, answered as 0 without reading the clock.
    // Otherwise the bound is now minus the days in seconds.
    struct Case {
        std::int64_t since_days;
        std::int64_t expected;
        bool reads_clock;
    };
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kNow = CommandRig::kNow;
    // 7 days give kNow - 604800. The largest count that still fits, kMax / 86400, is
    // 106751991167300 days or 9223372036854720000 seconds; one day more would overflow a 64-bit
    // number, so from there on kMax seconds are subtracted.
    const std::vector<Case> cases = {
        {0, 0, false},
        {-5, 0, false},
        {std::numeric_limits<std::int64_t>::min(), 0, false},
        {1, kNow - 86'400, true},
        {7, kNow - 604'800, true},
        {kMax / 86'400, kNow - (kMax / 86'400) * 86'400, true},
        {kMax / 86'400 + 1, kNow - kMax, true},
        {kMax, kNow - kMax, true},
    };
    for (const Case& c : cases) {
        int calls = 0;
        // The clock is passed in as a function, which lets the test count how often it is read as
        // well as fix its answer.
        const std::int64_t bound = shell::since_bound(c.since_days, [&calls] {
            ++calls;
            return kNow;
        });
        EXPECT_EQ(bound, c.expected) << c.since_days;
        EXPECT_EQ(calls, c.reads_clock ? 1 : 0) << c.since_days;
    }
}

TEST_F(CommandsTest, UsageFiguresCountFromTheSinceBound) {
    Db& db = *rig_.rig.db;
    constexpr std::int64_t kDay = 86'400;
    // Dictations of 40, 10 and 1 days ago with 3, 2 and 1 words. A bound of 7 days keeps one of
    // them, 30 days two, and 0, a negative or the largest number all three.
    add_dictation(db, "one two three", kEditorKey, CommandRig::kNow - 40 * kDay);
    add_dictation(db, "one two", kEditorKey, CommandRig::kNow - 10 * kDay);
    add_dictation(db, "one", "Terminal", CommandRig::kNow - kDay);

    struct Case {
        std::int64_t since_days;
        std::int64_t dictations;
    };
    for (const Case& c :
         std::vector<Case>{{0, 3}, {-5, 3}, {7, 1}, {30, 2}, {std::numeric_limits<std::int64_t>::max(), 3}}) {
        const Reply reply = rig_.call("usage_window", R"({"sinceDays":)" + std::to_string(c.since_days) + "}");
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply.value()["dictations"], c.dictations) << c.since_days;
    }

    // With 30 days the three-word dictation falls out, so Editor has 2 words in 1 dictation and
    // Terminal 1 word in 1. The reply is compared as text, which fixes the order of rows and keys
    // as well.
    const Reply breakdown = rig_.call("app_breakdown", R"({"sinceDays":30,"limit":5})");
    ASSERT_TRUE(breakdown.ok()) << breakdown.error();
    EXPECT_EQ(breakdown.json(), R"([{"bundle_id":"Editor","display_name":"Editor","words":2,"dictations":1},)"
                                R"({"bundle_id":"Terminal","display_name":"Terminal","words":1,"dictations":1}])");
    // Without a bound both applications have dictations, so the single row here is the work of the
    // limit.
    const Reply limited = rig_.call("app_breakdown", R"({"sinceDays":0,"limit":1})");
    ASSERT_TRUE(limited.ok()) << limited.error();
    EXPECT_EQ(limited.value().size(), 1u);

    // A day count of zero or below is not an error here; the reply is an array as for any other
    // count.
    for (const char* days : {"0", "-3", "7"}) {
        const Reply buckets = rig_.call("daily_buckets", std::string(R"({"days":)") + days + "}");
        EXPECT_TRUE(buckets.ok()) << days << ": " << buckets.error();
        EXPECT_TRUE(buckets.value().is_array()) << days;
    }
}

TEST_F(CommandsTest, HealthAndProfiles) {
    add_dictation(*rig_.rig.db, "hello", kEditorKey, CommandRig::kNow);
    Reply reply = rig_.call("db_health");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value()["transcriptions"], 1);

    // The profile is for the application that already has a dictation, and the list afterwards has
    // one row and not two. is_persisted is sent as false and comes back as true: it tells whether
    // a profile is stored, and the sender's value does not decide it.
    reply = rig_.call("save_app_profile",
                      R"({"profile":{"bundle_id":"Editor","display_name":"My Editor","postprocess_mode":"markdown",)"
                      R"("enabled":true,"use_count":0,"is_persisted":false}})");
    EXPECT_EQ(reply.json(), "null") << reply.error();
    reply = rig_.call("list_app_profiles");
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_EQ(reply.value().size(), 1u);
    EXPECT_EQ(reply.value()[0]["display_name"], "My Editor");
    EXPECT_EQ(reply.value()[0]["postprocess_mode"], "markdown");
    EXPECT_EQ(reply.value()[0]["is_persisted"], true);

    // The mode is checked against a fixed list before anything is stored, and the message names
    // the allowed values.
    reply = rig_.call("save_app_profile",
                      R"({"profile":{"bundle_id":"Editor","display_name":"x","postprocess_mode":"fancy",)"
                      R"("enabled":true,"use_count":0,"is_persisted":false}})");
    EXPECT_EQ(reply.error(),
              R"(invalid postprocess_mode 'fancy'; expected one of ["default", "markdown", "plain", "code"])");
    // An id made of spaces counts as missing, so no profile can be stored that belongs to no
    // application.
    reply =
        rig_.call("save_app_profile", R"({"profile":{"bundle_id":"  ","display_name":"x","postprocess_mode":"plain",)"
                                      R"("enabled":true,"use_count":0,"is_persisted":false}})");
    EXPECT_EQ(reply.error(), "bundle_id is required");

    EXPECT_EQ(rig_.call("delete_app_profile", R"({"bundleId":"Editor"})").json(), "null");
    // Deleting a profile that does not exist succeeds too, so a second click or an outdated list
    // in the window does no harm.
    EXPECT_EQ(rig_.call("delete_app_profile", R"({"bundleId":"Nothing"})").json(), "null");
    EXPECT_TRUE(rig_.event_lines().empty());
}

TEST_F(CommandsTest, Snippets) {
    // Id 0 asks for a new snippet. The trigger is stored trimmed and in lower case, " My Sig " as
    // "my sig", and the created_at of 5 is replaced by the time from the clock, as the row check
    // further down shows.
    Reply reply = rig_.call("save_snippet",
                            R"({"snippet":{"id":0,"trigger":" My Sig ","expansion":"Best, Ada","is_dynamic":false,)"
                            R"("created_at":5}})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    const std::int64_t id = reply.value().get<std::int64_t>();
    EXPECT_GT(id, 0);
    EXPECT_EQ(rig_.now_calls.load(), 1);

    // With an id the same row is updated and the reply repeats that id. The trigger equals the
    // row's own, which must not count as a duplicate.
    reply = rig_.call("save_snippet", R"({"snippet":{"id":)" + std::to_string(id) +
                                          R"(,"trigger":"my sig","expansion":"Cheers, Ada","is_dynamic":true}})");
    EXPECT_EQ(reply.json(), std::to_string(id)) << reply.error();

    // No id, so this is a new snippet. Its trigger becomes "my sig" before it is compared, and the
    // message shows that stored form and not what was typed.
    reply = rig_.call("save_snippet", R"({"snippet":{"trigger":"MY SIG","expansion":"again","is_dynamic":false}})");
    EXPECT_EQ(reply.error(), "A snippet with trigger 'my sig' already exists");
    reply = rig_.call("save_snippet", R"({"snippet":{"trigger":"  ","expansion":"x","is_dynamic":false}})");
    EXPECT_EQ(reply.error(), "Snippet trigger cannot be empty");

    reply = rig_.call("list_snippets");
    ASSERT_TRUE(reply.ok()) << reply.error();
    bool found = false;
    // The row is looked up by its id, so the test does not depend on its place or on other
    // snippets in the list. found keeps the checks inside the loop from being skipped unnoticed.
    for (const auto& row : reply.value()) {
        if (row["id"] == id) {
            found = true;
            EXPECT_EQ(row["trigger"], "my sig");
            EXPECT_EQ(row["expansion"], "Cheers, Ada");
            EXPECT_EQ(row["is_dynamic"], true);
            // The update sent no created_at, and the time of creation is still there.
            EXPECT_EQ(row["created_at"], CommandRig::kNow);
        }
    }
    EXPECT_TRUE(found);

    EXPECT_EQ(rig_.call("delete_snippet", R"({"id":)" + std::to_string(id) + "}").json(), "null");
    EXPECT_EQ(rig_.call("delete_snippet", R"({"id":987654})").json(), "null");
    EXPECT_TRUE(rig_.event_lines().empty());
}

TEST_F(CommandsTest, ForgetEmitsLearningChangedEvenForMissingIds) {
    Db& db = *rig_.rig.db;
    const std::int64_t t = add_dictation(db, "their is", kEditorKey, CommandRig::kNow);
    // Both rows are written through the database directly, without a command. That way no event
    // and no clock reading precede the ones that are counted below.
    ASSERT_TRUE(db.upsert_correction(t, "their", "there", std::nullopt, std::nullopt, 1, "manual"));
    ASSERT_TRUE(db.upsert_vocabulary("Quorvel", 1.0, "manual", std::nullopt, 1));
    auto corrections = db.top_corrections_global(-1);
    auto vocabulary = db.top_vocab_combined(-1);
    ASSERT_TRUE(corrections && vocabulary);
    ASSERT_EQ(corrections->size(), 1u);
    ASSERT_EQ(vocabulary->size(), 1u);

    Reply reply = rig_.call("list_top_corrections", R"({"limit":20})");
    EXPECT_EQ(reply.value().size(), 1u);
    reply = rig_.call("list_top_vocabulary", R"({"limit":-1})");
    EXPECT_EQ(reply.value().size(), 1u);

    const std::string correction_id = std::to_string(corrections->front().id);
    const std::string term_id = std::to_string(vocabulary->front().id);
    EXPECT_EQ(rig_.call("forget_correction", R"({"id":)" + correction_id + "}").json(), "null");
    // The same id a second time: nothing is left to forget, yet the command succeeds and announces
    // a change. Four calls, two of them without a row to forget, so give four events and four
    // clock readings.
    EXPECT_EQ(rig_.call("forget_correction", R"({"id":)" + correction_id + "}").json(), "null");
    EXPECT_EQ(rig_.call("forget_vocabulary", R"({"id":)" + term_id + "}").json(), "null");
    EXPECT_EQ(rig_.call("forget_vocabulary", R"({"id":424242})").json(), "null");
    EXPECT_EQ(rig_.event_lines(), std::vector<std::string>(4, "learning://changed 0"));
    EXPECT_EQ(rig_.now_calls.load(), 4);

    EXPECT_EQ(rig_.call("list_top_corrections", R"({"limit":20})").json(), "[]");
    EXPECT_EQ(rig_.call("list_top_vocabulary", R"({"limit":20})").json(), "[]");
    // Forgotten means never learned again.
    EXPECT_EQ(db.upsert_correction(t, "their", "there", std::nullopt, std::nullopt, 2, "manual").value(), 0);
}

TEST_F(CommandsTest, WipeRemovesOnlyARealAudioFolder) {
    // What stands at the path "audio" in the data folder. A real folder is removed with its
    // content; a file or a link is left in place and reported, and a missing one is neither
    // removed nor reported.
    enum class Audio { None, Folder, File, LinkToFolder };
    struct Case {
        std::string name;
        Audio audio;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"no audio folder", Audio::None, false},
        {"audio folder with clips", Audio::Folder, false},
        {"audio is a file", Audio::File, true},
        {"audio is a link to a folder", Audio::LinkToFolder, true},
    };
    for (const Case& c : cases) {
        CommandRig rig;
        const fs::path audio = rig.rig.dir.path() / "audio";
        const fs::path elsewhere = rig.rig.dir.path() / "elsewhere";
        fs::create_directories(elsewhere);
        // This clip serves two checks. It lies behind the link in the link row, and in the folder
        // that the settings name as model folder in all rows; the wipe must not reach it either
        // way.
        write_file(elsewhere / "keep.wav", "RIFF");
        switch (c.audio) {
            case Audio::None:
                break;
            case Audio::Folder:
                // A nested folder makes sure that the removal goes all the way down and does not
                // stop at the files directly inside.
                fs::create_directories(audio / "nested");
                write_file(audio / "1700000000000.wav", "RIFF");
                write_file(audio / "nested" / "x.wav", "RIFF");
                break;
            case Audio::File:
                write_file(audio, "not a folder");
                break;
            case Audio::LinkToFolder:
                fs::create_directory_symlink(elsewhere, audio);
                break;
        }
        // A clip kept under another model folder is not the data directory's.
        Settings s = rig.held_settings();
        s.model_dir = elsewhere.string();
        rig.hold_settings(s);
        add_dictation(*rig.rig.db, "hello", kEditorKey, CommandRig::kNow);

        testing::internal::CaptureStderr();
        const Reply reply = rig.call("wipe_learning_data");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply.json(), "null") << c.name << ": " << reply.error();

        // The expected line is the same for the file and for the link, since both count as "not a
        // directory". The rows without a log line must leave standard error empty.
        const std::string line = "[quorvel] Failed to remove audio dir \"" + audio.string() + "\": Not a directory\n";
        EXPECT_EQ(err, c.logged ? line : std::string()) << c.name;
        // The database is emptied in all rows: trouble with the audio folder is logged and does
        // not stop the wipe or turn the reply into an error.
        EXPECT_EQ(rig.call("db_health").value()["transcriptions"], 0) << c.name;
        EXPECT_TRUE(fs::exists(elsewhere / "keep.wav")) << c.name;
        switch (c.audio) {
            case Audio::None:
            case Audio::Folder:
                // symlink_status looks at the entry itself and does not follow a link. The plain
                // status of the link would describe the folder behind it, and the check could not
                // tell the two apart.
                EXPECT_FALSE(fs::exists(fs::symlink_status(audio))) << c.name;
                break;
            case Audio::File:
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(audio))) << c.name;
                break;
            case Audio::LinkToFolder:
                EXPECT_TRUE(fs::is_symlink(fs::symlink_status(audio))) << c.name;
                break;
        }
        EXPECT_TRUE(rig.event_lines().empty()) << c.name;
    }
}

TEST_F(CommandsTest, WipeLogsThePathAsAQuotedString) {
    CommandRig rig;
    // A folder name with quotation marks and a backslash, the characters that need escaping inside
    // a quoted text. A file named audio inside it brings up the log line.
    const fs::path data = rig.rig.dir.path() / "odd \"dir\" \\ here";
    fs::create_directories(data);
    rig.rig.state->data_dir = data;
    write_file(data / "audio", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig.call("wipe_learning_data").json(), "null");
    const std::string err = testing::internal::GetCapturedStderr();
    // In the log each quotation mark of the name gets a backslash and the backslash is doubled, so
    // the end of the path stays recognisable within its quotes.
    const std::string quoted_dir = rig.rig.dir.path().string() + "/odd \\\"dir\\\" \\\\ here/audio";
    EXPECT_EQ(err, "[quorvel] Failed to remove audio dir \"" + quoted_dir + "\": Not a directory\n");
}

// ---- fix-up hand-off ----

TEST_F(CommandsTest, TakePendingFixupHandsTheRequestOverOnce) {
    // The lock ends with the lambda, before take_pending_fixup is called and needs it. An ASSERT
    // inside returns from the lambda and not from the test.
    auto fill = [this](FixupStart start) {
        auto slot = rig_.rig.state->pending_fixup.lock();
        ASSERT_TRUE(slot);
        **slot = std::move(start);
    };
    EXPECT_EQ(rig_.call("take_pending_fixup").json(), "null");

    fill(FixupNoSelection{});
    EXPECT_EQ(rig_.call("take_pending_fixup").json(), R"({"kind":"no-selection"})");
    // Taking empties the slot, so the second call finds nothing. A window that asks twice does not
    // show the same request again.
    EXPECT_EQ(rig_.call("take_pending_fixup").json(), "null");

    // Filled twice without a take in between: the slot has room for one request and the later one
    // replaces the earlier, so "first" does not come out afterwards.
    fill(FixupNoMatch{"first"});
    fill(FixupMatch{RecentTranscription{12, 1'700'000'000, "helo world", std::nullopt}, "second"});
    EXPECT_EQ(rig_.call("take_pending_fixup").json(),
              R"({"kind":"match","transcription":{"id":12,"created_at":1700000000,"cleaned_text":"helo world",)"
              R"("app_bundle_id":null},"selection":"second"})");
    EXPECT_EQ(rig_.call("take_pending_fixup").json(), "null");
}

TEST_F(CommandsTest, StartFixupAnswersWithoutTouchingTheSlotOrTheWindows) {
    const std::int64_t id = add_dictation(*rig_.rig.db, "meet me at the cafe", kEditorKey, now() - 60);
    {
        // The inner block releases the lock before the commands run. The request put here is a
        // marker, to show later that start_fixup did not write to the slot.
        auto slot = rig_.rig.state->pending_fixup.lock();
        ASSERT_TRUE(slot);
        **slot = FixupNoMatch{"kept"};
    }

    // The selection is trimmed before it is compared and handed back, and "caffe" still finds the
    // dictation with "cafe": a close text is enough, as the user selects words that may already
    // have been changed.
    rig_.rig.select("  meet me at the caffe \n");
    Reply reply = rig_.call("start_fixup");
    ASSERT_TRUE(reply.ok()) << reply.error();
    const nlohmann::json v = reply.value();
    EXPECT_EQ(v["kind"], "match");
    EXPECT_EQ(v["transcription"]["id"], id);
    EXPECT_EQ(v["transcription"]["app_bundle_id"], kEditorKey);
    EXPECT_EQ(v["selection"], "meet me at the caffe");

    rig_.rig.select("something else entirely");
    EXPECT_EQ(rig_.call("start_fixup").json(), R"({"kind":"no-match","selection":"something else entirely"})");

    // A selection made of spaces is treated like no selection, so it is not reported as a text
    // without a match.
    rig_.rig.select(std::string("   "));
    EXPECT_EQ(rig_.call("start_fixup").json(), R"({"kind":"no-selection"})");

    EXPECT_TRUE(rig_.event_lines().empty());
    auto slot = rig_.rig.state->pending_fixup.lock();
    ASSERT_TRUE(slot);
    ASSERT_TRUE((*slot)->has_value());
    // The stars go through the lock result, the guard and the optional to the request. The last
    // start_fixup answered no-selection, so a command that wrote its answer to the slot would have
    // left another type here.
    EXPECT_TRUE(std::holds_alternative<FixupNoMatch>(***slot));
}

class SaveCorrectionTest : public CommandsTest {
protected:
    // Builds the command's argument. Without an application the key is left out altogether; the
    // test that also needs an explicit null writes its JSON by hand.
    std::string args(std::int64_t id, const std::string& final_text, const std::string& cleaned,
                     const std::optional<std::string>& app) {
        nlohmann::json a = {{"transcriptionId", id}, {"finalText", final_text}, {"cleanedText", cleaned}};
        if (app) {
            a["appBundleId"] = *app;
        }
        return a.dump();
    }
    // Reads the stored text over a separate connection to the database file, so the test sees what
    // the command really wrote and does not depend on a query of the Db class.
    std::optional<std::string> final_text(std::int64_t id) {
        SqlitePeer peer(rig_.rig.dir.path() / "quorvel.sqlite");
        return peer.text("SELECT final_text FROM transcriptions WHERE id = " + std::to_string(id));
    }
};

TEST_F(SaveCorrectionTest, UnchangedTextIsStoredWithoutCorrectionsOrEvent) {
    const std::int64_t id = add_dictation(*rig_.rig.db, "see you tomorrow", kEditorKey, CommandRig::kNow);
    // The final text is stored even when it equals the cleaned one, which records that the user
    // has confirmed it. With no difference there is nothing to learn, so the reply is 0 and no
    // event follows.
    EXPECT_EQ(rig_.call("save_correction", args(id, "see you tomorrow", "see you tomorrow", kEditorKey)).json(), "0");
    EXPECT_EQ(final_text(id), "see you tomorrow");
    EXPECT_TRUE(rig_.event_lines().empty());
    EXPECT_EQ(rig_.now_calls.load(), 1);
}

TEST_F(SaveCorrectionTest, CorrectionsAreRecordedForTheApplicationAndAnnounced) {
    const std::int64_t id = add_dictation(*rig_.rig.db, "ask jon about it", kEditorKey, CommandRig::kNow);
    const Reply reply = rig_.call("save_correction", args(id, "ask John about it", "ask jon about it", kEditorKey));
    ASSERT_TRUE(reply.ok()) << reply.error();
    const auto n = reply.value().get<std::int64_t>();
    EXPECT_GT(n, 0);
    // The number in the event is the number in the reply, so the window can be told how much was
    // learned without asking again.
    EXPECT_EQ(rig_.event_lines(), std::vector<std::string>{"learning://changed " + std::to_string(n)});
    EXPECT_EQ(final_text(id), "ask John about it");

    auto rows = rig_.rig.db->top_corrections_global(-1);
    ASSERT_TRUE(rows);
    ASSERT_FALSE(rows->empty());
    EXPECT_EQ(rows->front().source, "manual");
    // The correction belongs to the application given in the argument, carries the source "manual"
    // and is dated by the rig's clock, not by the time of the dictation itself.
    EXPECT_EQ(rows->front().app_bundle_id, std::optional<std::string>(kEditorKey));
    EXPECT_EQ(rows->front().last_seen_at, CommandRig::kNow);
}

TEST_F(SaveCorrectionTest, WithoutAnApplicationTheCorrectionsHoldEverywhere) {
    // A missing key and an explicit null have to mean the same. The empty text stands for the
    // missing key; a rig per form keeps the corrections of one from showing up in the check of the
    // other.
    for (const std::string app_json : {"", "null"}) {
        CommandRig rig;
        const std::int64_t id = add_dictation(*rig.rig.db, "ask jon about it", std::nullopt, CommandRig::kNow);
        std::string a = R"({"transcriptionId":)" + std::to_string(id) +
                        R"(,"finalText":"ask John about it","cleanedText":"ask jon about it")";
        if (!app_json.empty()) {
            a += R"(,"appBundleId":)" + app_json;
        }
        a += "}";
        const Reply reply = rig.call("save_correction", a);
        ASSERT_TRUE(reply.ok()) << reply.error();
        auto rows = rig.rig.db->top_corrections_global(-1);
        ASSERT_TRUE(rows);
        ASSERT_FALSE(rows->empty());
        for (const CorrectionRow& row : rows.value()) {
            EXPECT_EQ(row.app_bundle_id, std::nullopt) << app_json;
        }
    }
}

TEST_F(SaveCorrectionTest, ForgottenCorrectionsAreNotCountedAndNoEventFollows) {
    Db& db = *rig_.rig.db;
    const std::int64_t first = add_dictation(db, "ask jon about it", kEditorKey, CommandRig::kNow);
    const Reply learned =
        rig_.call("save_correction", args(first, "ask John about it", "ask jon about it", kEditorKey));
    ASSERT_TRUE(learned.ok()) << learned.error();
    auto rows = db.top_corrections_global(-1);
    ASSERT_TRUE(rows);
    // Forgets all that the first save learned, however many rows that was, directly in the
    // database so that no event is sent for it.
    for (const CorrectionRow& row : rows.value()) {
        ASSERT_TRUE(db.forget_correction(row.id, CommandRig::kNow));
    }
    // Drops the event of the first save. The check for no events below then speaks about the
    // second save alone.
    rig_.rig.app->clear();

    // The same words and the same correction as before, on a new dictation. The reply is 0 because
    // forgotten corrections are not taken up again, while the corrected text of this dictation is
    // stored as usual.
    const std::int64_t second = add_dictation(db, "ask jon about it", kEditorKey, CommandRig::kNow);
    EXPECT_EQ(rig_.call("save_correction", args(second, "ask John about it", "ask jon about it", kEditorKey)).json(),
              "0");
    EXPECT_TRUE(rig_.event_lines().empty());
    EXPECT_EQ(final_text(second), "ask John about it");
}

}  // namespace
}  // namespace quorvel::test
