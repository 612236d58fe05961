// The global hotkeys on the fake shortcut service and the Caps Lock hook on a
// fake tap: the shortcut texts, what register_hotkeys leaves registered in
// every outcome, the tasks the keys start, and the Caps Lock key's phases.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "platform/fake/fake_hotkeys.hpp"
#include "platform/fake/fake_shell.hpp"
#include "recorder/recorder.hpp"
#include "shell/accelerator.hpp"
#include "shell/capslock.hpp"
#include "shell/hotkeys.hpp"
#include "support/dictation_rig.hpp"
#include "support/fake_app_handle.hpp"
#include "support/output_capture.hpp"

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;
using test::capture;
using test::Lines;
using test::Output;

// ---- shortcut texts ----

nlohmann::json accelerator_cases() {
    // The path is built from the source directory given at compile time, so the working directory
    // of the test run does not matter. If the file cannot be opened, `parse` meets an empty input
    // and throws, which fails the test.
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/data/accelerators.json");
    return nlohmann::json::parse(in);
}

unsigned modifiers_of(const nlohmann::json& names) {
    unsigned bits = 0;
    for (const auto& n : names) {
        const std::string name = n.get<std::string>();
        // Every name other than "ctrl", "shift" and "alt" counts as Super. For example, ["ctrl",
        // "alt"] gives `kModCtrl | kModAlt`.
        bits |= name == "ctrl" ? kModCtrl : name == "shift" ? kModShift : name == "alt" ? kModAlt : kModSuper;
    }
    return bits;
}

TEST(Accelerator, EveryTextTheShortcutCaptureWritesParses) {
    const nlohmann::json cases = accelerator_cases();
    std::vector<int> codes_seen;
    for (const auto& prefix_json : cases["page_prefixes"]) {
        const std::string prefix = prefix_json.get<std::string>();
        unsigned expected_modifiers = 0;
        // The expected bits come from searching the prefix text, independently of the parser under
        // test. "CmdOrCtrl+Shift+" gives `kModCtrl | kModShift`, and the empty prefix gives 0.
        if (prefix.find("CmdOrCtrl+") != std::string::npos) expected_modifiers |= kModCtrl;
        if (prefix.find("Shift+") != std::string::npos) expected_modifiers |= kModShift;
        if (prefix.find("Alt+") != std::string::npos) expected_modifiers |= kModAlt;
        for (const auto& code_json : cases["page_codes"]) {
            const std::string code = code_json.get<std::string>();
            auto parsed = parse_accelerator(prefix + code);
            ASSERT_TRUE(parsed) << prefix + code << ": " << parsed.message();
            EXPECT_EQ(parsed->key, code);
            EXPECT_EQ(parsed->modifiers, expected_modifiers) << prefix + code;
            // Codes are collected for the empty prefix only. The same key returns under each other
            // prefix, and those repeats would look like two names sharing a code. A code of 0 is
            // left out because it marks a name without a physical key, and several names may have
            // it.
            if (prefix.empty() && parsed->evdev != 0) {
                codes_seen.push_back(parsed->evdev);
            }
        }
    }
    // Most names have a physical key, and two names never share one.
    EXPECT_GE(codes_seen.size(), 80u);
    // `adjacent_find` compares neighbours only, so equal codes must first be brought together by
    // sorting.
    std::sort(codes_seen.begin(), codes_seen.end());
    EXPECT_EQ(std::adjacent_find(codes_seen.begin(), codes_seen.end()), codes_seen.end());
}

TEST(Accelerator, FurtherTextsAndWhatIsWrongWithTheRefusedOnes) {
    const nlohmann::json cases = accelerator_cases();
    for (const auto& c : cases["accepted"]) {
        const std::string text = c["text"].get<std::string>();
        auto parsed = parse_accelerator(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.message();
        EXPECT_EQ(parsed->key, c["key"].get<std::string>()) << text;
        EXPECT_EQ(parsed->modifiers, modifiers_of(c["modifiers"])) << text;
    }
    // The whole error text is compared, because callers put it behind their own prefix and show or
    // log it, as the registration cases below do with the unknown key and the misplaced modifier.
    for (const auto& c : cases["refused"]) {
        const std::string text = c["text"].get<std::string>();
        auto parsed = parse_accelerator(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.message(), c["error"].get<std::string>()) << text;
    }
    // Physical positions: the key codes Linux gives these keys.
    EXPECT_EQ(parse_accelerator("KeyA")->evdev, 30);
    EXPECT_EQ(parse_accelerator("Semicolon")->evdev, 39);
    EXPECT_EQ(parse_accelerator("Space")->evdev, 57);
    EXPECT_EQ(parse_accelerator("Numpad1")->evdev, 79);
}

// Labels read as the page shows them with a US layout; another layout's
// labels name the key by what it types there.
TEST(Accelerator, LabelsOfShortcutsAndTheKeysHeldOnTheDisplay) {
    // The map goes from the physical key's name to what the layout types there. The key in the
    // position called KeyZ types Y on this layout, so "CmdOrCtrl+KeyZ" must read "Ctrl+Y". A key
    // missing from the map, such as CapsLock, keeps its built-in label.
    const KeyLabels german = {{"Semicolon", "\xC3\x96"}, {"KeyZ", "Y"}, {"Backquote", "^"}};
    // Besides the key labels, the table pins two rules. Modifiers are shown in a fixed order, so
    // "Super+Shift+KeyK" becomes "Shift+Super+K". A text that does not parse, "Ctrl+Space+Shift",
    // comes back unchanged.
    const std::vector<std::tuple<std::string, KeyLabels, std::string>> cases = {
        {"CmdOrCtrl+Shift+Space", {}, "Ctrl+Shift+Space"},
        {"CapsLock", german, "Caps Lock"},
        {"CmdOrCtrl+Shift+Semicolon", {}, "Ctrl+Shift+;"},
        {"CmdOrCtrl+Alt+ArrowUp", {}, "Ctrl+Alt+Up"},
        {"Alt+Digit7", {}, "Alt+7"},
        {"Shift+Backslash", {}, "Shift+\\"},
        {"Super+Shift+KeyK", {}, "Shift+Super+K"},
        {"CmdOrCtrl+Shift+Semicolon", german, "Ctrl+Shift+\xC3\x96"},
        {"CmdOrCtrl+KeyZ", german, "Ctrl+Y"},
        {"Backquote", german, "^"},
        {"Ctrl+Space+Shift", {}, "Ctrl+Space+Shift"},
    };
    for (const auto& [accelerator, labels, expected] : cases) {
        EXPECT_EQ(shortcut_label(accelerator, labels), expected) << accelerator;
    }
    // A key held with modifiers on the display reads back as the text the
    // capture writes, for every key a layout may move.
    for (std::string_view name : layout_key_names()) {
        // The round trip goes from name to key code, back to the name, then to a shortcut text and
        // through the parser again. A layout key whose code led to another name would break at the
        // second step, and the user would see a different key from the one held.
        auto parsed = parse_accelerator(name);
        ASSERT_TRUE(parsed) << name;
        ASSERT_EQ(key_name_for_evdev(parsed->evdev), name);
        const std::string text = accelerator_text(kModCtrl | kModAlt, name);
        EXPECT_EQ(text, "CmdOrCtrl+Alt+" + std::string(name));
        EXPECT_EQ(parse_accelerator(text)->modifiers, kModCtrl | kModAlt);
    }
    // Modifiers are written in one order whatever the bits, so the same combination gives the same
    // text each time. This is the longest form, with all four.
    EXPECT_EQ(accelerator_text(kModCtrl | kModShift | kModAlt | kModSuper, "KeyJ"), "CmdOrCtrl+Shift+Alt+Super+KeyJ");
    // Code 0 means that there is no physical key, so it must not lead to a name.
    EXPECT_EQ(key_name_for_evdev(0), std::nullopt);
    EXPECT_EQ(key_name_for_evdev(57), "Space");
}

// ---- a rig: the dictation engine on fakes, the fake service, tasks run at once ----

struct HotkeyRig {
    test::DictationRig dictation;
    std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts = std::make_shared<platform::FakeGlobalShortcuts>();
    platform::FakeWindowSystem windows;
    std::vector<std::shared_ptr<platform::FakeCapsLockTap>> taps;
    std::vector<std::string> spawned;
    // Declared last and therefore destroyed first, while the windows, the taps and the list of
    // spawned names that its callbacks point into still exist.
    std::shared_ptr<HotkeyControl> hotkeys;

    HotkeyRig() {
        HotkeyServices services;
        services.shortcuts = shortcuts;
        // Each request for a tap makes a fresh one and keeps it in `taps`. The size of that list
        // therefore tells how often a hook was started, and a test can drive or inspect each tap
        // by its index.
        services.make_caps_lock_tap = [this] {
            taps.push_back(std::make_shared<platform::FakeCapsLockTap>());
            return taps.back();
        };
        // Work meant for the main thread runs inside the call, so no event loop is needed.
        services.run_on_main = [](std::function<void()> work) { work(); };
        services.windows = &windows;
        // The task runs before `spawn` returns. A test can therefore check the recorder, the log
        // or the paste straight after `press` without waiting. The name is stored first, so it is
        // recorded even if the task itself fails.
        services.spawn = [this](std::string name, std::function<void()> task) {
            spawned.push_back(std::move(name));
            task();
            return true;
        };
        hotkeys = make_hotkeys(*dictation.state, std::move(services));
    }

    AppState& state() { return *dictation.state; }

    void use(const std::string& toggle, const std::string& ptt, const std::string& fixup) {
        // Starts from a copy of the current settings, so everything except the three shortcuts
        // stays as it was. This only stores the choice; nothing is registered until the test calls
        // `register_hotkeys` or `register_each`.
        Settings s = dictation.settings;
        s.toggle_hotkey = toggle;
        s.push_to_talk_hotkey = ptt;
        s.fixup_hotkey = fixup;
        dictation.use_settings(s);
    }

    RegisteredHotkeys registered() {
        // Returns a copy of the record, so the lock is let go when the function ends. One star
        // unwraps the result of locking and the other the guard.
        auto held = state().registered_hotkeys.lock();
        EXPECT_TRUE(held);
        return **held;
    }

    void set_capture(bool on) {
        // Writes the flag directly and does not go through `set_capture_active`. The shortcuts
        // stay registered with the fake service, so a test that uses this checks that the key
        // handlers themselves look at the flag.
        auto flag = state().hotkey_capture_active.lock();
        ASSERT_TRUE(flag);
        **flag = on;
    }

    RecordingState recorder_state() { return *dictation.recorder().get_state(); }
};

RegisteredHotkeys fields(std::optional<std::string> toggle, std::optional<std::string> ptt,
                         std::optional<std::string> fixup) {
    // An empty optional means that the action has no shortcut in force. That differs from
    // "CapsLock", which is recorded as the push-to-talk key even though the shortcut service never
    // holds it.
    RegisteredHotkeys r;
    r.toggle = std::move(toggle);
    r.push_to_talk = std::move(ptt);
    r.fixup = std::move(fixup);
    return r;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    // Used where only the set of shortcuts matters and not the order in which the service lists
    // them.
    std::sort(v.begin(), v.end());
    return v;
}

constexpr const char* kToggle = "CmdOrCtrl+Shift+Space";
constexpr const char* kFixup = "CmdOrCtrl+Shift+Semicolon";
constexpr const char* kPtt = "Alt+KeyP";

TEST(RegisterHotkeys, WhatIsRegisteredAfterEachOutcome) {
    // With `before` set, the case starts from a successful registration and then changes the
    // settings to `now`. `error` is the message of a failed call, while `err` holds log lines,
    // which may appear whether the call succeeds or fails.
    struct Case {
        const char* name;
        // What is registered before (nothing when toggle is empty).
        std::optional<std::vector<std::string>> before;
        std::vector<std::string> now;  // toggle, push-to-talk, fix-up
        std::optional<std::string> held_elsewhere;
        std::optional<std::string> error;
        RegisteredHotkeys expected;
        std::vector<std::string> service_holds;
        Lines err;
    };
    // A single space is not the same as an empty fix-up: it reaches the parser and is refused as
    // the unknown key " ". Only the empty text means that no fix-up shortcut is wanted.
    const std::string kBlankFixupError =
        "[quorvel] Failed to register fix-up hotkey ' ': Failed to register fix-up hotkey: Unknown key \" \" in the "
        "shortcut \" \"";
    // The three actions are not equal. A refused toggle or push-to-talk fails the whole call and
    // the previous set is put back, while a refused fix-up is logged and the call still succeeds
    // with that field empty. With no previous set, a failure leaves nothing registered, not even a
    // toggle that was accepted a moment before.
    const std::vector<Case> cases = {
        {"all registered", std::nullopt, {kToggle, kPtt, kFixup}, std::nullopt, std::nullopt,
         fields(kToggle, kPtt, kFixup), {kPtt, kToggle, kFixup}, {}},
        {"Caps Lock push-to-talk registers nothing", std::nullopt, {kToggle, "CapsLock", kFixup}, std::nullopt,
         std::nullopt, fields(kToggle, "CapsLock", kFixup), {kToggle, kFixup}, {}},
        {"other spellings of CapsLock go to the service", std::nullopt, {kToggle, "capslock", kFixup}, std::nullopt,
         "Failed to register push-to-talk hotkey: Unknown key \"capslock\" in the shortcut \"capslock\"",
         RegisteredHotkeys{}, {}, {}},
        {"empty fix-up", std::nullopt, {kToggle, kPtt, ""}, std::nullopt, std::nullopt,
         fields(kToggle, kPtt, std::nullopt), {kPtt, kToggle}, {}},
        {"blank fix-up fails and is logged", std::nullopt, {kToggle, kPtt, " "}, std::nullopt, std::nullopt,
         fields(kToggle, kPtt, std::nullopt), {kPtt, kToggle}, {kBlankFixupError}},
        {"fix-up held elsewhere", std::nullopt, {kToggle, kPtt, kFixup}, std::string(kFixup), std::nullopt,
         fields(kToggle, kPtt, std::nullopt), {kPtt, kToggle},
         {std::string("[quorvel] Failed to register fix-up hotkey '") + kFixup +
          "': Failed to register fix-up hotkey: " + kFixup + " is already taken by another application"}},
        {"unparsable toggle puts the previous three back", std::vector<std::string>{kToggle, kPtt, kFixup},
         {"Ctrl+Space+Shift", "Alt+KeyQ", "Alt+KeyF"}, std::nullopt,
         "Failed to register toggle hotkey: The modifier \"Shift\" must come before the key in \"Ctrl+Space+Shift\"",
         fields(kToggle, kPtt, kFixup), {kPtt, kToggle, kFixup}, {}},
        {"push-to-talk held elsewhere drops the new toggle", std::vector<std::string>{kToggle, kPtt, kFixup},
         {"Alt+KeyT", "Alt+KeyQ", "Alt+KeyF"}, std::string("Alt+KeyQ"),
         "Failed to register push-to-talk hotkey: Alt+KeyQ is already taken by another application",
         fields(kToggle, kPtt, kFixup), {kPtt, kToggle, kFixup}, {}},
        // The record says what the service holds: a previous shortcut that
        // another program took meanwhile is not counted as put back.
        {"previous toggle taken meanwhile stays out of the record", std::vector<std::string>{kToggle, kPtt, kFixup},
         {kToggle, "Alt+KeyQ", kFixup}, std::string(kToggle),
         std::string("Failed to register toggle hotkey: ") + kToggle + " is already taken by another application",
         fields(std::nullopt, kPtt, kFixup), {kPtt, kFixup},
         {std::string("[quorvel] Failed to register toggle hotkey: ") + kToggle +
          " is already taken by another application (putting the previous shortcuts back)"}},
        {"at start-up, push-to-talk equal to toggle leaves nothing", std::nullopt, {kToggle, kToggle, kFixup},
         std::nullopt, std::string("Failed to register push-to-talk hotkey: ") + kToggle + " is already registered",
         RegisteredHotkeys{}, {}, {}},
        {"from Caps Lock to a shortcut and back", std::vector<std::string>{kToggle, "CapsLock", ""},
         {kToggle, kPtt, ""}, std::nullopt, std::nullopt, fields(kToggle, kPtt, std::nullopt), {kPtt, kToggle}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyRig rig;
        // The earlier set is registered before any key is marked as held elsewhere; otherwise this
        // preparation would already be refused.
        if (c.before) {
            rig.use((*c.before)[0], (*c.before)[1], (*c.before)[2]);
            ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
        }
        // The other program takes the key between the two registrations. In the "taken meanwhile"
        // case the old toggle is let go, refused as the new one and refused again while being put
        // back. So the call returns one error, the log gets a second line and the record keeps
        // only push-to-talk and fix-up.
        if (c.held_elsewhere) {
            rig.shortcuts->hold_elsewhere(*c.held_elsewhere);
        }
        rig.use(c.now[0], c.now[1], c.now[2]);
        Status result;
        // Only the second registration is captured, so output from the preparation cannot mix with
        // the expected lines.
        Output o = capture([&] { result = rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()); });
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.message(), *c.error);
        } else {
            EXPECT_TRUE(result) << result.message();
        }
        // The record in the application state and the list in the service are checked separately,
        // since a failed restore could leave them telling different things.
        EXPECT_EQ(rig.registered(), c.expected);
        EXPECT_EQ(sorted(rig.shortcuts->registered()), sorted(c.service_holds));
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, Lines{});
    }
}

TEST(RegisterHotkeys, UnregistersThePreviousSetCapsLockIncludedAndPutsBackKeysThatWork) {
    HotkeyRig rig;
    rig.use(kToggle, "CapsLock", kFixup);
    ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
    // Drops the calls of the first registration, so the list below holds only what the failing
    // attempt does.
    rig.shortcuts->clear_calls();
    rig.use("Bogus", kPtt, "");
    EXPECT_FALSE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
    // The order is the point here. The old set is let go first, so a new choice may reuse one of
    // its keys. "Bogus" then fails, and the attempt ends before push-to-talk is tried, so `kPtt`
    // never appears. In putting back, CapsLock gets no "register" call, because it does not belong
    // to the service.
    EXPECT_EQ(rig.shortcuts->calls(),
              (std::vector<std::string>{"unregister " + std::string(kToggle), "unregister CapsLock",
                                        "unregister " + std::string(kFixup), "register Bogus",
                                        "register " + std::string(kToggle), "register " + std::string(kFixup)}));
    // The keys put back still start their tasks.
    rig.spawned.clear();
    EXPECT_TRUE(rig.shortcuts->press(kToggle));
    EXPECT_TRUE(rig.shortcuts->press(kFixup));
    EXPECT_EQ(rig.spawned, (std::vector<std::string>{"toggle-hotkey", "fixup-hotkey"}));
    // The toggle task ran inside `press`, so the recording it started is visible at once.
    EXPECT_EQ(rig.recorder_state(), RecordingState::Recording);
}

// At start-up each shortcut stands alone: one another program holds, or one
// that does not parse, leaves the others registered and working.
TEST(RegisterEach, ARefusedShortcutTakesNoOtherDown) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;  // toggle, push-to-talk, fix-up
        std::optional<std::string> held_elsewhere;
        RegisteredHotkeys expected;
        std::vector<RefusedShortcut> refused;
    };
    const std::string kTaken = " is already taken by another application";
    // Unlike `register_hotkeys`, a refusal here undoes nothing. When push-to-talk equals the
    // toggle, the toggle is registered first and wins, push-to-talk is refused as already
    // registered, and the fix-up still follows. The reasons are the bare texts, without the
    // "Failed to register" prefix, since the notices below build sentences from them.
    const std::vector<Case> cases = {
        {"all registered", {kToggle, kPtt, kFixup}, std::nullopt, fields(kToggle, kPtt, kFixup), {}},
        {"toggle held elsewhere", {"CmdOrCtrl+Alt+KeyJ", kPtt, kFixup}, std::string("CmdOrCtrl+Alt+KeyJ"),
         fields(std::nullopt, kPtt, kFixup),
         {{"toggle", "CmdOrCtrl+Alt+KeyJ", "CmdOrCtrl+Alt+KeyJ" + kTaken}}},
        {"push-to-talk held elsewhere", {kToggle, kPtt, kFixup}, std::string(kPtt), fields(kToggle, std::nullopt, kFixup),
         {{"push-to-talk", kPtt, kPtt + kTaken}}},
        {"Caps Lock push-to-talk and a toggle that does not parse", {"Ctrl+Space+Shift", "CapsLock", kFixup},
         std::nullopt, fields(std::nullopt, "CapsLock", kFixup),
         {{"toggle", "Ctrl+Space+Shift", "The modifier \"Shift\" must come before the key in \"Ctrl+Space+Shift\""}}},
        {"an empty fix-up is no refusal", {kToggle, kPtt, ""}, std::nullopt, fields(kToggle, kPtt, std::nullopt), {}},
        {"push-to-talk equal to the toggle", {kToggle, kToggle, kFixup}, std::nullopt,
         fields(kToggle, std::nullopt, kFixup), {{"push-to-talk", kToggle, std::string(kToggle) + " is already registered"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyRig rig;
        if (c.held_elsewhere) {
            // Marked as taken before the first registration, as when another program was started
            // earlier.
            rig.shortcuts->hold_elsewhere(*c.held_elsewhere);
        }
        rig.use(c.settings[0], c.settings[1], c.settings[2]);
        std::vector<RefusedShortcut> refused;
        Output o = capture([&] { refused = rig.hotkeys->register_each(rig.dictation.app, rig.state(), rig.dictation.settings); });
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(rig.registered(), c.expected);
        Lines logged;
        // The expected log is derived from the refusals, one line each and in the same order, for
        // example "Failed to register push-to-talk hotkey 'Alt+KeyP': Alt+KeyP is already taken by
        // another application". A case without refusals must log nothing.
        for (const RefusedShortcut& r : c.refused) {
            logged.push_back("[quorvel] Failed to register " + r.action + " hotkey '" + r.accelerator + "': " + r.reason);
        }
        EXPECT_EQ(o.err, logged);
        // The service holds what is recorded.
        std::vector<std::string> holds;
        for (const std::optional<std::string>& field : {c.expected.toggle, c.expected.push_to_talk, c.expected.fixup}) {
            // Caps Lock is recorded but handled by the keyboard hook, so it must not be expected
            // in the service's list.
            if (field && *field != "CapsLock") {
                holds.push_back(*field);
            }
        }
        EXPECT_EQ(sorted(rig.shortcuts->registered()), sorted(holds));
    }
}

// At start-up: which action's shortcut, in the words a save uses for it (the
// key as the layout shows it, wherever the reason names it), and where the
// user chooses another: the Recording section (Settings has no shortcuts).
TEST(RegisterEach, TheNoticeNamesTheActionTheKeyAsTheLayoutShowsItAndWhy) {
    const std::string kTail =
        ". The other shortcuts work; choose another one for this action in the Recording section.";
    // The cases show two sentence forms. A reason that opens with the shortcut itself is continued
    // directly after the label. Any other reason follows "is not available:" with its first letter
    // lowered. A full stop at the end of the reason is dropped, because the tail brings its own.
    const std::vector<std::tuple<RefusedShortcut, KeyLabels, std::string>> cases = {
        {{"toggle", "CmdOrCtrl+Alt+KeyJ", "CmdOrCtrl+Alt+KeyJ is already taken by another application"}, {},
         "Toggle shortcut Ctrl+Alt+J is already taken by another application" + kTail},
        {{"fix-up", kFixup, std::string(kFixup) + " is already taken by another application"},
         {{"Semicolon", "\xC3\x96"}},
         "Fix-up shortcut Ctrl+Shift+\xC3\x96 is already taken by another application" + kTail},
        {{"toggle", "Alt+KeyQ", "The key of the shortcut Alt+KeyQ is not on the current keyboard layout"},
         {{"KeyQ", "A"}},
         "Toggle shortcut Alt+A is not available: the key of the shortcut Alt+A is not on the current keyboard "
         "layout" + kTail},
        {{"push-to-talk", "F5", "The X server refused it."}, {},
         "Push-to-talk shortcut F5 is not available: the X server refused it" + kTail},
        {{"push-to-talk", "Alt+Bogus", "Unknown key \"Bogus\" in the shortcut \"Alt+Bogus\""}, {},
         "Push-to-talk shortcut Alt+Bogus is not available: unknown key \"Bogus\" in the shortcut \"Alt+Bogus\"" +
             kTail},
    };
    for (const auto& [refused, labels, expected] : cases) {
        EXPECT_EQ(refused_shortcut_notice(refused, labels), expected);
    }
}

// Where the user chose the shortcut: the key as their layout shows it, the
// service's reason and what to do instead of trying the same again.
TEST(RegisterEach, TheMessageNamesTheKeyAsTheLayoutShowsItAndSaysToChooseAnother) {
    const std::string kChoose = ". Choose another combination.";
    // The form differs from the notice when the reason mentions the shortcut further on: for
    // Alt+KeyQ the reason stands alone as the sentence, with the label Alt+A put in. Only a reason
    // that does not name the shortcut, as for F5, gets "is not available:" in front.
    const std::vector<std::tuple<RefusedShortcut, KeyLabels, std::string>> cases = {
        {{"toggle", "CmdOrCtrl+Alt+KeyJ", "CmdOrCtrl+Alt+KeyJ is already taken by another application"}, {},
         "Ctrl+Alt+J is already taken by another application" + kChoose},
        {{"fix-up", kFixup, std::string(kFixup) + " is already taken by another application."},
         {{"Semicolon", "\xC3\x96"}},
         "Ctrl+Shift+\xC3\x96 is already taken by another application" + kChoose},
        {{"toggle", "Alt+KeyQ", "The key of the shortcut Alt+KeyQ is not on the current keyboard layout"},
         {{"KeyQ", "A"}},
         "The key of the shortcut Alt+A is not on the current keyboard layout" + kChoose},
        {{"push-to-talk", "F5", "The X server refused it"}, {}, "F5 is not available: the X server refused it" + kChoose},
    };
    for (const auto& [refused, labels, expected] : cases) {
        EXPECT_EQ(refused_shortcut_message(refused, labels), expected);
    }
}

// The held shortcuts that do not work are named with the system's reason
// for as long as they are not registered: refused at start-up, or taken by
// another program during a shortcut capture.
TEST(RegisterEach, UnavailableShortcutsAreTheRefusedOnesStillHeld) {
    HotkeyRig rig;
    const std::string taken = "CmdOrCtrl+Alt+KeyJ";
    const std::string kTaken = " is already taken by another application";
    rig.shortcuts->hold_elsewhere(taken);
    rig.use(taken, kPtt, kFixup);
    // The capture only keeps the expected log line out of the test output, and the returned list
    // is dropped because the later query is what is tested here.
    capture([&] { (void)rig.hotkeys->register_each(rig.dictation.app, rig.state(), rig.dictation.settings); });
    EXPECT_EQ(rig.hotkeys->unavailable_shortcuts(rig.state()),
              (std::vector<RefusedShortcut>{{"toggle", taken, taken + kTaken}}));

    // Starting the capture lets go of the fix-up shortcut, which gives the other program its
    // chance to take it. When the capture ends, taking it back is refused, so it joins the toggle,
    // which is still chosen and still not registered.
    rig.hotkeys->set_capture_active(rig.dictation.app, true);
    rig.shortcuts->hold_elsewhere(kFixup);
    capture([&] { rig.hotkeys->set_capture_active(rig.dictation.app, false); });
    EXPECT_EQ(rig.hotkeys->unavailable_shortcuts(rig.state()),
              (std::vector<RefusedShortcut>{{"toggle", taken, taken + kTaken},
                                            {"fix-up", kFixup, std::string(kFixup) + kTaken}}));

    // Other combinations chosen and registered: nothing is left unavailable.
    rig.use(kToggle, "CapsLock", "");
    // An empty fix-up setting also clears its entry: a refused shortcut counts as unavailable only
    // while it is still the chosen one.
    EXPECT_TRUE(rig.hotkeys->register_each(rig.dictation.app, rig.state(), rig.dictation.settings).empty());
    EXPECT_EQ(rig.hotkeys->unavailable_shortcuts(rig.state()), std::vector<RefusedShortcut>{});
}

// ---- the tasks ----

// The tasks' own lines, without the engine's.
Lines task_lines(const Lines& lines) {
    // The engine writes lines of its own during a dictation. Listing the tasks' prefixes keeps
    // these tests independent of them, but a new task message has to be added here before a test
    // can see it.
    static const std::vector<std::string> prefixes = {
        "[quorvel] PTT ",           "[quorvel] Recording started", "[quorvel] Start recording",
        "[quorvel] Transcription",  "[quorvel] Toggle ",           "[quorvel] CapsLock ",
        "[quorvel] Fixup ",         "[quorvel] Failed to emit",    "[quorvel] VAD auto-stop"};
    Lines out;
    for (const std::string& line : lines) {
        for (const std::string& p : prefixes) {
            // `rfind` with position 0 tests whether the line starts with the prefix. The `break`
            // keeps a line from being added twice if it matches more than one.
            if (line.rfind(p, 0) == 0) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

TEST(HotkeyTasks, PushToTalkRecordsWhileHeldWithoutTheAutoStop) {
    HotkeyRig rig;
    // The settings are filled in by hand because `use` changes only the shortcuts, and this test
    // also needs the silence time.
    Settings s = rig.dictation.settings;
    s.toggle_hotkey = kToggle;
    s.push_to_talk_hotkey = kPtt;
    s.vad_silence_ms = 300;  // the stored value: the toggle uses it, push-to-talk does not
    rig.dictation.use_settings(s);
    ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));

    // A release while Ready says nothing.
    Output idle = capture([&] { rig.shortcuts->release(kPtt); });
    EXPECT_EQ(task_lines(idle.out), Lines{});
    EXPECT_EQ(task_lines(idle.err), Lines{});

    Output pressed = capture([&] { rig.shortcuts->press(kPtt); });
    EXPECT_EQ(task_lines(pressed.out), (Lines{"[quorvel] PTT pressed, current state: Ready", "[quorvel] Recording started"}));
    EXPECT_EQ(rig.recorder_state(), RecordingState::Recording);
    EXPECT_FALSE(rig.dictation.recorder().caption_task()) << "push-to-talk recordings have no auto-stop";

    // A second press while recording only reports the state.
    Output again = capture([&] { rig.shortcuts->press(kPtt); });
    EXPECT_EQ(task_lines(again.out), Lines{"[quorvel] PTT pressed, current state: Recording"});

    // The answer has to be in place before the release, since the release task transcribes before
    // `release` returns. The engine turns "held down" into "Held down.", and that finished text is
    // both logged and pasted.
    rig.dictation.transcriber->answer("held down");
    rig.dictation.speak();
    Output released = capture([&] { rig.shortcuts->release(kPtt); });
    EXPECT_EQ(task_lines(released.out), Lines{"[quorvel] Transcription: Held down."});
    EXPECT_EQ(rig.dictation.pasted(), std::vector<std::string>{"Held down."});
    EXPECT_EQ(rig.recorder_state(), RecordingState::Ready);

    // The toggle starts with the stored auto-stop.
    Output toggled = capture([&] { rig.shortcuts->press(kToggle); });
    EXPECT_EQ(task_lines(toggled.out), Lines{"[quorvel] Toggle result: recording"});
    // The caption task serves as the sign of the auto-stop: it was absent after the push-to-talk
    // press and must be present for the toggle.
    EXPECT_TRUE(rig.dictation.recorder().caption_task());
    rig.shortcuts->release(kToggle);  // ignored
    EXPECT_EQ(rig.recorder_state(), RecordingState::Recording);
    rig.dictation.transcriber->answer("toggled");
    rig.dictation.speak();
    // The second press of the toggle ends the recording, so the result line carries the text and
    // no longer the word "recording".
    Output stopped = capture([&] { rig.shortcuts->press(kToggle); });
    EXPECT_EQ(task_lines(stopped.out), Lines{"[quorvel] Toggle result: Toggled."});
}

// The "toast" payloads the rig's application handle received, in order.
std::vector<std::string> toasts(test::DictationRig& rig) {
    std::vector<std::string> out;
    for (const auto& e : rig.app->events()) {
        if (e.name == "toast") {
            // A text payload is taken without its JSON quotes, so tests can compare plain
            // sentences. Anything else is written out as JSON, so an unexpected payload still
            // shows up in the comparison.
            out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
        }
    }
    return out;
}

// Waits until the recorder reaches `wanted`, with room for a busy machine.
bool reaches(HotkeyRig& rig, RecordingState wanted) {
    // The steady clock is used because a change of the system time must not shorten or lengthen
    // the limit. Running out of time returns false, so the caller can fail with a message and does
    // not hang.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (rig.recorder_state() != wanted) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A dictation that cannot start says why in a toast, from every key that
// starts one, and its log line stays as it was.
TEST(HotkeyTasks, AStartThatFailsSaysWhyInAToast) {
    enum class Cause { MicrophoneGone, NoInputDevice, StillTranscribing };
    struct Key {
        const char* name;
        std::function<void(HotkeyRig&)> press;
        // The log line of a failed start (stderr), with "{}" for the reason;
        // empty: the task logs none.
        std::string failure_line;
    };
    // The Caps Lock entry calls the press task directly, since no hook is running in this test.
    // The three texts differ because each task words its own log line, while the toast is the same
    // for all of them.
    const std::vector<Key> keys = {
        {"push-to-talk", [](HotkeyRig& r) { r.shortcuts->press(kPtt); }, "[quorvel] Start recording error: {}"},
        {"Caps Lock", [](HotkeyRig& r) { r.hotkeys->start_capslock_press_task(r.dictation.app); },
         "[quorvel] CapsLock start_recording: {}"},
        {"toggle", [](HotkeyRig& r) { r.shortcuts->press(kToggle); }, "[quorvel] Toggle error: {}"},
    };
    struct Case {
        Cause cause;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {Cause::MicrophoneGone, "Microphone 'USB Headset' not found"},
        {Cause::NoInputDevice, "No default input device found"},
        {Cause::StillTranscribing, "Currently transcribing, please wait"},
    };
    const auto with_reason = [](std::string line, const std::string& reason) {
        // Replaces the two characters "{}" with the reason. The line must contain them: otherwise
        // `find` returns `npos` and `replace` throws.
        line.replace(line.find("{}"), 2, reason);
        return line;
    };
    for (const Key& key : keys) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(key.name) + ": " + c.reason);
            // Each of the nine pairs of key and cause gets a new rig, so a device list or a held
            // transcription from one pair cannot affect the next.
            HotkeyRig rig;
            Settings s = rig.dictation.settings;
            s.toggle_hotkey = kToggle;
            s.push_to_talk_hotkey = kPtt;
            if (c.cause == Cause::MicrophoneGone) {
                s.microphone = "USB Headset";
            }
            rig.dictation.use_settings(s);
            ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
            std::thread stopping;
            if (c.cause == Cause::NoInputDevice) {
                rig.dictation.input->set_devices({});
            } else if (c.cause == Cause::StillTranscribing) {
                // The previous dictation waits for its transcription.
                ASSERT_TRUE(rig.dictation.start());
                rig.dictation.speak();
                // With the transcriber held, `stop` does not return, so it needs a thread of its
                // own. Waiting for the Transcribing state makes sure that the key press below
                // meets a busy recorder and not one that is still recording.
                rig.dictation.transcriber->hold();
                stopping = std::thread([&rig] { (void)rig.dictation.stop(); });
                ASSERT_TRUE(reaches(rig, RecordingState::Transcribing));
            }
            // Events from the preparation are dropped, so exactly one toast can be expected from
            // the press.
            rig.dictation.app->clear();

            Output pressed = capture([&] { key.press(rig); });

            EXPECT_EQ(toasts(rig.dictation), Lines{"Dictation did not start: " + c.reason});
            const bool busy = c.cause == Cause::StillTranscribing;
            Lines logged;
            // While the recorder is busy the logs differ by key. Caps Lock writes that it skips
            // the start, push-to-talk writes nothing to stderr, and the toggle reports the reason
            // as an error. For the other two causes each key uses its own failure line.
            if (std::string(key.name) == "Caps Lock" && busy) {
                logged.push_back("[quorvel] CapsLock press: recorder not Ready, skipping start");
            } else if (!(std::string(key.name) == "push-to-talk" && busy)) {
                logged.push_back(with_reason(key.failure_line, c.reason));
            }
            EXPECT_EQ(task_lines(pressed.err), logged);
            if (stopping.joinable()) {
                // The answer is set before the transcriber is let go, so the waiting transcription
                // finds it. The thread must be joined before the rig goes out of scope, because it
                // works on the rig by reference and destroying a joinable `std::thread` ends the
                // program.
                rig.dictation.transcriber->answer("done");
                rig.dictation.transcriber->release();
                stopping.join();
            } else {
                EXPECT_EQ(rig.recorder_state(), RecordingState::Ready);
            }
        }
    }
}

TEST(HotkeyTasks, ACaptureBlocksTheShortcutsButNotTheCapsLockTasks) {
    HotkeyRig rig;
    rig.use(kToggle, kPtt, kFixup);
    ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
    rig.set_capture(true);
    for (const char* key : {kToggle, kPtt, kFixup}) {
        rig.shortcuts->press(key);
        rig.shortcuts->release(key);
    }
    // None of the six key events got as far as starting a task, so the flag is checked before
    // `spawn` and not inside the task.
    EXPECT_EQ(rig.spawned, std::vector<std::string>{});
    EXPECT_EQ(rig.recorder_state(), RecordingState::Ready);

    // The capture flag is still set, yet the recording starts: these tasks do not look at it.
    Output press = capture([&] { rig.hotkeys->start_capslock_press_task(rig.dictation.app); });
    EXPECT_EQ(task_lines(press.out), Lines{"[quorvel] CapsLock press listener fired (recorder state: Ready)"});
    EXPECT_EQ(rig.recorder_state(), RecordingState::Recording);
    EXPECT_FALSE(rig.dictation.recorder().caption_task());

    Output twice = capture([&] { rig.hotkeys->start_capslock_press_task(rig.dictation.app); });
    EXPECT_EQ(task_lines(twice.out), Lines{"[quorvel] CapsLock press listener fired (recorder state: Recording)"});
    // The first line is written whatever the state; the decision to skip comes after it and goes
    // to stderr.
    EXPECT_EQ(task_lines(twice.err), Lines{"[quorvel] CapsLock press: recorder not Ready, skipping start"});

    rig.dictation.transcriber->answer("caps lock");
    rig.dictation.speak();
    Output release = capture([&] { rig.hotkeys->start_capslock_release_task(rig.dictation.app); });
    EXPECT_EQ(task_lines(release.out), Lines{"[quorvel] CapsLock transcription: Caps lock."});
    // A release that finds no recording is silent, as it is for push-to-talk.
    Output idle = capture([&] { rig.hotkeys->start_capslock_release_task(rig.dictation.app); });
    EXPECT_EQ(task_lines(idle.out), Lines{});
    EXPECT_EQ(task_lines(idle.err), Lines{});

    // The capture over, the shortcuts work again.
    rig.set_capture(false);
    rig.shortcuts->press(kToggle);
    EXPECT_EQ(rig.recorder_state(), RecordingState::Recording);
}

// While the page captures a new shortcut it must receive every key, the
// registered combinations and Caps Lock included: they are let go, and taken
// again as registered when the capture ends.
TEST(ShortcutCapture, LetsGoOfEveryKeyAndTakesThemBackAsRegistered) {
    HotkeyRig rig;
    rig.use(kToggle, "CapsLock", kFixup);
    ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
    Output installed = capture([&] { rig.hotkeys->start_capslock_hook(rig.dictation.app); });
    ASSERT_EQ(rig.taps.size(), 1u);
    // The tap's run must have begun before the capture asks it to end; otherwise the wait for its
    // return would not show that a running tap was stopped.
    ASSERT_TRUE(rig.taps[0]->wait_running());

    Output on = capture([&] { rig.hotkeys->set_capture_active(rig.dictation.app, true); });
    EXPECT_EQ(rig.shortcuts->registered(), std::vector<std::string>{});
    EXPECT_TRUE(rig.taps[0]->wait_returned()) << "the Caps Lock key was not given back";
    // The record is kept although the service now holds nothing. It is the list from which the
    // keys are taken back at the end of the capture.
    EXPECT_EQ(rig.registered(), fields(kToggle, "CapsLock", kFixup));
    EXPECT_EQ(on.err, Lines{});

    // A save during the capture: checked with the system, recorded, let go.
    rig.use("Alt+KeyT", "CapsLock", kFixup);
    // During a capture the new shortcut is still registered for a moment, so that a refusal can be
    // reported at once, and then let go again. The record moves on to Alt+KeyT while the service's
    // list stays empty.
    ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
    EXPECT_EQ(rig.registered(), fields("Alt+KeyT", "CapsLock", kFixup));
    EXPECT_EQ(rig.shortcuts->registered(), std::vector<std::string>{});
    rig.shortcuts->hold_elsewhere("Alt+KeyQ");
    rig.use("Alt+KeyQ", "CapsLock", kFixup);
    Status refused = rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state());
    EXPECT_EQ(refused.message(), "Failed to register toggle hotkey: Alt+KeyQ is already taken by another application");
    // The refused Alt+KeyQ leaves the record at the last accepted set, and that set is not
    // registered either while the capture lasts.
    EXPECT_EQ(rig.registered(), fields("Alt+KeyT", "CapsLock", kFixup));
    EXPECT_EQ(rig.shortcuts->registered(), std::vector<std::string>{});
    rig.hotkeys->start_capslock_hook(rig.dictation.app);  // already wanted: nothing starts during the capture
    EXPECT_EQ(rig.taps.size(), 1u);

    rig.shortcuts->clear_calls();
    Output off = capture([&] { rig.hotkeys->set_capture_active(rig.dictation.app, false); });
    EXPECT_EQ(sorted(rig.shortcuts->registered()), sorted({"Alt+KeyT", kFixup}));
    // The hook comes back with a second tap; the first one has ended and is not used again.
    ASSERT_EQ(rig.taps.size(), 2u);
    EXPECT_TRUE(rig.taps[1]->wait_running());
    EXPECT_EQ(off.err, Lines{});
    // Ending it again changes nothing.
    rig.hotkeys->set_capture_active(rig.dictation.app, false);
    // Two register calls in all: the second end of the capture added none, and Caps Lock is taken
    // back through the hook and not through the service.
    EXPECT_EQ(rig.shortcuts->calls(),
              (std::vector<std::string>{"register Alt+KeyT", std::string("register ") + kFixup}));
    EXPECT_EQ(rig.taps.size(), 2u);
    rig.spawned.clear();
    EXPECT_TRUE(rig.shortcuts->press("Alt+KeyT"));
    EXPECT_TRUE(rig.shortcuts->press(kFixup));
    EXPECT_EQ(rig.spawned, (std::vector<std::string>{"toggle-hotkey", "fixup-hotkey"}));
    rig.hotkeys->stop_capslock_hook();
    EXPECT_TRUE(rig.taps[1]->wait_returned());
}

TEST(ShortcutCapture, AKeyTakenElsewhereMeanwhileIsDroppedAndLoggedAndTheHookStaysOffWhenNotWanted) {
    HotkeyRig rig;
    rig.use(kToggle, kPtt, kFixup);
    ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
    rig.hotkeys->set_capture_active(rig.dictation.app, true);
    // The key can be taken now because the capture has let go of it. The refusal then happens
    // while the keys are taken back, which is why the log line ends with "after the shortcut
    // capture".
    rig.shortcuts->hold_elsewhere(kFixup);
    Output off = capture([&] { rig.hotkeys->set_capture_active(rig.dictation.app, false); });
    EXPECT_EQ(off.err, Lines{std::string("[quorvel] Failed to register fix-up hotkey: ") + kFixup +
                             " is already taken by another application (after the shortcut capture)"});
    EXPECT_EQ(rig.registered(), fields(kToggle, kPtt, std::nullopt));
    EXPECT_EQ(sorted(rig.shortcuts->registered()), sorted({kToggle, kPtt}));
    // This test never asked for the Caps Lock hook, so ending the capture must not start one.
    EXPECT_TRUE(rig.taps.empty());
}

TEST(HotkeyTasks, TheFixupKeyStoresShowsAndAnnouncesTheRequest) {
    HotkeyRig rig;
    rig.use(kToggle, "CapsLock", kFixup);
    ASSERT_TRUE(rig.hotkeys->register_hotkeys(rig.dictation.app, rig.state()));
    // The window is created hidden, so being visible and focused further down can only come from
    // the key press.
    platform::WindowSpec fixup_window;
    fixup_window.label = "fixup";
    fixup_window.visible = false;
    ASSERT_TRUE(rig.windows.create_window(fixup_window));

    // Nothing selected: still stored, shown and announced.
    rig.dictation.select(std::nullopt);
    rig.shortcuts->press(kFixup);
    {
        // The extra scope ends the lock on the pending request before the second press. That press
        // stores its request in the same place and on this same thread, so a lock still held here
        // would block it.
        auto pending = rig.state().pending_fixup.lock();
        ASSERT_TRUE(pending);
        ASSERT_TRUE(**pending);
        EXPECT_EQ(to_json_value(***pending)["kind"], "no-selection");
    }
    auto window = rig.windows.window("fixup");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    const auto events = rig.dictation.app->events();
    ASSERT_FALSE(events.empty());
    // Only the last event is checked, so the announcement has to be the final event of the task,
    // while earlier ones are left open.
    EXPECT_EQ(events.back().name, "fixup://event");
    EXPECT_EQ(events.back().payload["kind"], "no-selection");

    // A second press before the page took the first replaces it.
    rig.dictation.select(std::string("some words"));
    rig.shortcuts->press(kFixup);
    auto pending = rig.state().pending_fixup.lock();
    ASSERT_TRUE(pending);
    ASSERT_TRUE(**pending);
    // There is one slot and no queue: "no-match" from the second press has taken the place of
    // "no-selection", although nobody collected the first request.
    EXPECT_EQ(to_json_value(***pending)["kind"], "no-match");
}

// ---- Caps Lock ----

// Timers that run when the test's clock reaches them.
struct ManualClock {
    struct Timer {
        // A point on the test's own clock, not a duration: a timer started at 300 ms with the 500
        // ms threshold is due at 800.
        std::chrono::milliseconds due;
        std::function<void()> work;
    };
    std::chrono::milliseconds now{0};
    std::vector<Timer> timers;
    // Called after each timer has run.
    std::function<void()> after_timer;

    CapsLockTimer timer() {
        CapsLockTimer t;
        // The timer is only noted down, and the work runs later inside `advance`. The callback
        // keeps a pointer to this clock, so the clock has to outlive the machine; the tests
        // declare it first.
        t.start = [this](std::function<void()> work) {
            timers.push_back({now + kCapsLockThreshold, std::move(work)});
            return true;
        };
        // Pauses take no time, so the phases can be tested without real waiting.
        t.sleep = [](std::chrono::milliseconds) {};
        return t;
    }
    // Moves the clock to `to`, running every timer due on the way in order.
    void advance(std::chrono::milliseconds to) {
        while (true) {
            // The earliest timer is looked up again on each pass, because the work just run may
            // have started another one that is due before `to`.
            auto next = std::min_element(timers.begin(), timers.end(),
                                         [](const Timer& a, const Timer& b) { return a.due < b.due; });
            if (next == timers.end() || next->due > to) {
                break;
            }
            // The clock is set to the timer's own time before its work runs, so events sent by
            // that work are stamped with the moment they were due.
            now = next->due;
            // The work is moved out and the entry erased before the call. Work that starts a new
            // timer changes the vector, which would leave `next` invalid.
            auto work = std::move(next->work);
            timers.erase(next);
            work();
            if (after_timer) {
                after_timer();
            }
        }
        // Reached when nothing more is due; this covers the rest of the way to `to`.
        now = to;
    }
};

// A key event at a time: 'd' down, 'u' up.
struct Step {
    int at_ms;
    char key;
};

struct Timed {
    int at_ms;
    std::string event;
    // Needed so that whole vectors of events can be compared with `EXPECT_EQ`.
    bool operator==(const Timed&) const = default;
};

void PrintTo(const Timed& t, std::ostream* os) { *os << t.at_ms << " " << t.event; }

TEST(CapsLockMachine, ThePhasesOfTheKey) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // The clock runs on past the last key event, so timers left over still fire. After the 200
        // ms tap the timer comes due at 500 and must send nothing.
        int until_ms;
        std::vector<Timed> events;
        // One answer for each up: true when the hold had reached the press, false when it was
        // released too early or had not begun.
        std::vector<bool> key_up_answers;
        Lines out;
    };
    const std::string arming = "[quorvel] CapsLock down \xE2\x80\x94 arming threshold";
    const std::string reached = "[quorvel] CapsLock threshold reached \xE2\x80\x94 emitting press";
    const std::string early = "[quorvel] CapsLock released before threshold \xE2\x80\x94 ignored";
    // In the tap-then-hold case the first down sets a timer for 500 ms and the second, at 300, one
    // for 800. The up at 100 does not cancel the first timer, which finds the key down again at
    // 500 and sends a press. The second timer sends another at 800, and the up at 1000 gives one
    // release. Auto-repeat, in contrast, starts no further timers, so its single press comes at
    // 500.
    const std::vector<Case> cases = {
        {"a 600 ms hold", {{0, 'd'}, {600, 'u'}}, 1000,
         {{0, "capslock://arming"}, {500, "capslock://press"}, {600, "capslock://release"}}, {true},
         {arming, reached}},
        {"a 200 ms tap", {{0, 'd'}, {200, 'u'}}, 1000, {{0, "capslock://arming"}, {200, "capslock://disarm"}},
         {false}, {arming, early}},
        {"auto-repeat while held", {{0, 'd'}, {100, 'd'}, {200, 'd'}, {700, 'u'}}, 1000,
         {{0, "capslock://arming"}, {500, "capslock://press"}, {700, "capslock://release"}}, {true},
         {arming, reached}},
        {"a tap then a hold: the first timer finds the key down again", {{0, 'd'}, {100, 'u'}, {300, 'd'}, {1000, 'u'}},
         1200,
         {{0, "capslock://arming"}, {100, "capslock://disarm"}, {300, "capslock://arming"}, {500, "capslock://press"},
          {800, "capslock://press"}, {1000, "capslock://release"}},
         {false, true}, {arming, arming, reached, reached}},
        {"an up while idle", {{0, 'u'}}, 1000, {{0, "capslock://disarm"}}, {false}, {}},
        {"an up exactly at the threshold counts as a release", {{0, 'd'}, {500, 'u'}}, 1000,
         {{0, "capslock://arming"}, {500, "capslock://press"}, {500, "capslock://release"}}, {true},
         {arming, reached}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        auto app = std::make_shared<test::FakeAppHandle>();
        auto machine = std::make_shared<CapsLockMachine>(app, clock.timer());
        std::vector<Timed> seen;
        std::vector<bool> answers;
        std::size_t counted = 0;
        // Takes over only the names added since the last call and stamps them with the current
        // time. `counted` carries the position from one call to the next.
        auto collect = [&] {
            const auto names = app->event_names();
            for (; counted < names.size(); ++counted) {
                seen.push_back({static_cast<int>(clock.now.count()), names[counted]});
            }
        };
        // Without a call after each timer, the press of the 600 ms hold would be picked up only
        // when `advance` had finished, and would be stamped 600 and not 500.
        clock.after_timer = collect;
        Output o = capture([&] {
            for (const Step& step : c.steps) {
                // The clock moves first and the key event follows. A timer due exactly at the
                // step's time has therefore already run, which is why an up at 500 ms counts as
                // the release of a hold.
                clock.advance(std::chrono::milliseconds(step.at_ms));
                collect();
                if (step.key == 'd') {
                    machine->key_down();
                } else {
                    answers.push_back(machine->key_up());
                }
                collect();
            }
            clock.advance(std::chrono::milliseconds(c.until_ms));
            collect();
        });
        EXPECT_EQ(seen, c.events);
        EXPECT_EQ(answers, c.key_up_answers);
        EXPECT_EQ(o.out, c.out);
        // An entry left here would mean that a case ended before all its timers had run, so its
        // list of events might not be complete.
        EXPECT_TRUE(clock.timers.empty());
    }
}

TEST(CapsLockHook, StartsOnceStopsAndALeftDeadTapBlocksNewStarts) {
    ManualClock clock;
    std::vector<std::shared_ptr<platform::FakeCapsLockTap>> taps;
    CapsLockHook hook(
        [&] {
            taps.push_back(std::make_shared<platform::FakeCapsLockTap>());
            return taps.back();
        },
        clock.timer());
    auto app = std::make_shared<test::FakeAppHandle>();

    // Stopping no hook says nothing; starting twice installs one.
    Output first = capture([&] {
        // The hook has not been started yet, so this stop must leave no "released" line in the
        // captured output.
        hook.stop();
        hook.start(app);
        hook.start(app);
    });
    EXPECT_EQ(first.out, Lines{"[quorvel] CapsLock push-to-talk hook installed (threshold: 500 ms)"});
    ASSERT_EQ(taps.size(), 1u);
    // The tap runs on the hook's thread, so the test waits until it is running before sending key
    // events.
    ASSERT_TRUE(taps[0]->wait_running());
    taps[0]->key_down();
    // The manual clock has not moved since the down, so the threshold was never reached: the up
    // answers false and the event is a disarm.
    EXPECT_EQ(taps[0]->key_up(), false);
    EXPECT_EQ(app->event_names(), (std::vector<std::string>{"capslock://arming", "capslock://disarm"}));

    // A stop gives the key back: the tap's run ends.
    Output stopped = capture([&] { hook.stop(); });
    EXPECT_EQ(stopped.out, Lines{"[quorvel] CapsLock push-to-talk hook released"});
    EXPECT_TRUE(taps[0]->wait_returned());

    // A new start makes a new tap; when it fails, the hook stays until stopped.
    hook.start(app);
    ASSERT_EQ(taps.size(), 2u);
    ASSERT_TRUE(taps[1]->wait_running());
    // The output is captured by hand because the line comes from the hook's thread after the tap
    // has returned, so the capture has to stay open across the waits below.
    testing::internal::CaptureStderr();
    taps[1]->fail("no keyboard");
    ASSERT_TRUE(taps[1]->wait_returned());
    std::this_thread::sleep_for(200ms);  // the hook thread prints once run has returned
    EXPECT_EQ(test::lines_of(testing::internal::GetCapturedStderr()),
              Lines{"[quorvel] CapsLock hook exited: no keyboard"});
    hook.start(app);
    EXPECT_EQ(taps.size(), 2u) << "a dead hook is still the hook";
    // The stop clears away the failed hook. Only then does the next start ask for a third tap.
    hook.stop();
    hook.start(app);
    EXPECT_EQ(taps.size(), 3u);
    ASSERT_TRUE(taps[2]->wait_running());
    hook.stop();
    EXPECT_TRUE(taps[2]->wait_returned());
}

TEST(CapsLockHook, AStoppedMachineEmitsNothing) {
    ManualClock clock;
    auto app = std::make_shared<test::FakeAppHandle>();
    auto machine = std::make_shared<CapsLockMachine>(app, clock.timer());
    machine->key_down();
    // The stop falls between the down and its timer at 500 ms. Moving the clock to 600 still runs
    // that timer, but no press may follow. The later up answers false without a disarm, and the
    // second down does not arm the key again, so the one arming event stays alone.
    machine->stop();
    clock.advance(600ms);
    EXPECT_FALSE(machine->key_up());
    machine->key_down();
    EXPECT_EQ(app->event_names(), std::vector<std::string>{"capslock://arming"});
}

}  // namespace
}  // namespace quorvel::shell
