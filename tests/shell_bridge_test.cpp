/*
 * The tests send JSON messages to a Bridge as the pages of labelled windows would, and check the
 * reply along with what happened to the fakes behind it. A message carries either "cmd", an
 * application command open to each window, or "op", a shell operation checked against a permission
 * table by window label. The fixture wires the bridge, the event router, the hotkeys and the
 * application state together from shared objects, so an effect caused through a message can be
 * read back directly. Shortcut capture runs through several of these: a command sets a flag in the
 * state and releases the registered shortcuts, and the bridge restores both when the main page can
 * no longer do so.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_hotkeys.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/url_opener.hpp"
#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/hotkeys.hpp"
#include "shell/permissions.hpp"
#include "support/dictation_rig.hpp"

namespace {

using namespace quorvel;
using quorvel::shell::Bridge;
using quorvel::shell::PageCall;

// A bridge over a whole application state and the shell's fakes.
shell::HotkeyServices fake_hotkey_services(std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts) {
    shell::HotkeyServices services;
    // The caller keeps its own pointer to the same object, which is how the tests see which
    // shortcuts are registered.
    services.shortcuts = std::move(shortcuts);
    services.make_caps_lock_tap = [] { return std::make_shared<platform::FakeCapsLockTap>(); };
    return services;
}

// GoogleTest builds a new fixture for each test, so subscriptions, recorded calls and the capture
// flag do not carry over from one to the next.
class BridgeTest : public testing::Test {
protected:
    BridgeTest() {
        // Windows have to exist before window operations can act on them. EXPECT is used because
        // the ASSERT macros return from the function, which a constructor does not allow.
        for (const char* label : {"main", "overlay", "overlay-2", "fixup", "captions"}) {
            platform::WindowSpec spec;
            spec.label = label;
            EXPECT_TRUE(windows.create_window(spec).ok());
        }
    }

    // Sends `message` from the page of `label`; the reply must come at once.
    Result<std::string> call(const std::string& label, const std::string& message, bool app_origin = true) {
        // Optional, so that a missing reply can be told from a failed one.
        std::optional<Result<std::string>> got;
        int replies = 0;
        // The callback captures locals by reference, which holds only because the reply arrives
        // before handle() returns. An operation that answered later would need another helper.
        bridge.handle(PageCall{label, app_origin, message}, [&](Result<std::string> r) {
            ++replies;
            got.emplace(std::move(r));
        });
        // Catches both silence and a second reply, which would otherwise just overwrite the first.
        EXPECT_EQ(replies, 1) << message;
        if (!got) {
            // The failure is already recorded above; an error result lets the calling test go on
            // to its own checks.
            return make_error("no reply");
        }
        return std::move(*got);
    }

    // Returns the reply as JSON text, so a string answer still has its quotes. If the call fails,
    // the test is marked failed and gets an empty string.
    std::string ok(const std::string& label, const std::string& message) {
        auto r = call(label, message);
        EXPECT_TRUE(r.ok()) << message << ": " << (r.ok() ? "" : r.message());
        return r.ok() ? r.value() : std::string();
    }

    // Returns the error text. An unexpected answer gives an empty string, so a following
    // comparison with the expected error fails as well.
    std::string refused(const std::string& label, const std::string& message, bool app_origin = true) {
        auto r = call(label, message, app_origin);
        EXPECT_FALSE(r.ok()) << message << " answered " << (r.ok() ? r.value() : "");
        return r.ok() ? std::string() : r.message();
    }

    // Each delivery as "label event payload".
    std::vector<std::string> deliveries() {
        // For example `main toast {"text":"hi","n":1}`, in the order the sink recorded them.
        // Comparing the whole list also shows that no other page was reached.
        std::vector<std::string> out;
        for (const auto& d : sink->deliveries()) {
            out.push_back(d.label + " " + d.event + " " + d.payload_json);
        }
        return out;
    }

    std::vector<std::string> window_ops() {
        std::vector<std::string> out;
        for (const std::string& c : windows.calls()) {
            // rfind with position 0 can match only at the start, so this is a prefix test. It
            // drops the calls made by the fixture's constructor and leaves what the messages
            // caused.
            if (c.rfind("create ", 0) != 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    bool capture_flag() {
        // The lock lasts until the function returns, so the flag is read under it and is free
        // again before the next message. The first `*` reaches the guard and the second the flag;
        // a failed lock fails the test and reads as false.
        auto held = rig.state->hotkey_capture_active.lock();
        EXPECT_TRUE(held.ok());
        return held.ok() && **held;
    }

    // Members are initialised in the order they are declared, and later ones use earlier ones:
    // `app` needs `sink` and `router`, `env` needs the state, `app`, `opener` and `shortcuts`, and
    // `bridge` needs nearly everything. Destruction runs the other way, so the bridge goes first.
    // Keep this order when adding a member.
    test::DictationRig rig;
    std::shared_ptr<platform::FakePageSink> sink = std::make_shared<platform::FakePageSink>();
    std::shared_ptr<shell::EventRouter> router = std::make_shared<shell::EventRouter>();
    std::shared_ptr<shell::ShellAppHandle> app = std::make_shared<shell::ShellAppHandle>(sink, router);
    platform::FakeWindowSystem windows;
    platform::FakeDialogs dialogs;
    std::shared_ptr<platform::FakeUrlOpener> opener = std::make_shared<platform::FakeUrlOpener>();
    // The refusals expected in the tests follow from what this table grants to each label, so a
    // change of grants will show up here.
    shell::PermissionTable permissions = shell::PermissionTable::standard();
    std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts = std::make_shared<platform::FakeGlobalShortcuts>();
    // Filled in by position, so the values must follow the order of CommandEnv's members. The
    // microphone list is empty and the number returned by the next lambda is fixed, which keeps
    // results independent of the machine. The hotkeys get the same `shortcuts` object that the
    // tests inspect.
    shell::CommandEnv env{*rig.state,
                          app,
                          shell::make_hotkeys(*rig.state, fake_hotkey_services(shortcuts)),
                          opener,
                          [] { return std::vector<MicDevice>{}; },
                          [] { return std::int64_t{1'700'000'000}; },
                          {},
                          {}};
    Bridge bridge{env, permissions, app, windows, dialogs};
};

TEST_F(BridgeTest, CommandsAreOpenToEveryWindow) {
    // The last label belongs to no window made by the fixture, so commands do not depend on a list
    // of known labels. Leaving out "args" is the same as sending an empty object.
    for (const char* label : {"main", "overlay", "overlay-2", "fixup", "captions", "some-new-window"}) {
        EXPECT_EQ(ok(label, R"({"cmd":"get_recording_state"})"), "\"Ready\"") << label;
        EXPECT_EQ(ok(label, R"({"cmd":"get_recording_state","args":{}})"), "\"Ready\"") << label;
    }
    ok("overlay-2", R"({"cmd":"set_hotkey_capture_active","args":{"active":true}})");
    // The command came from a secondary overlay and still changed the state shared by the whole
    // application.
    EXPECT_TRUE(capture_flag());
}

TEST_F(BridgeTest, CommandArgumentsReachTheDispatcherWithTheirNumberKinds) {
    // The largest signed 64-bit integer is accepted; the list of refused values below starts with
    // the next one up.
    EXPECT_EQ(ok("main", R"({"cmd":"list_top_corrections","args":{"limit":9223372036854775807}})"), "[]");
    // Arguments a command does not know are ignored, nested values included.
    EXPECT_EQ(ok("main", R"({"cmd":"list_top_corrections","args":{"limit":5,"extra":[1.5,{"a":null}]}})"), "[]");
    // 5.0 and 1e2 are whole in value but written as floating-point numbers, and are refused. So a
    // number's kind must survive parsing: turning each number into a double first would make 5 and
    // 5.0 alike.
    for (const char* limit : {"9223372036854775808", "5.0", "1e2", "\"5\"", "null"}) {
        // The value is spliced in as raw JSON, giving for example
        // {"cmd":"list_top_corrections","args":{"limit":5.0}}. The error has to name the argument.
        const std::string message = std::string(R"({"cmd":"list_top_corrections","args":{"limit":)") + limit + "}}";
        EXPECT_NE(refused("main", message).find("limit"), std::string::npos) << limit;
    }
}

TEST_F(BridgeTest, UnknownCommandIsAnErrorNamingIt) {
    EXPECT_EQ(refused("main", R"({"cmd":"get_setting"})"), "command get_setting not found");
    // Names are matched with their case.
    EXPECT_EQ(refused("main", R"({"cmd":"Get_settings"})"), "command Get_settings not found");
    // An operation's name sent as "cmd" is looked up among the commands only. It does not cross
    // over to the operations, so no subscription is made.
    EXPECT_EQ(refused("main", R"({"cmd":"event:listen","args":{"event":"toast"}})"),
              "command event:listen not found");
    EXPECT_TRUE(router->listeners_of("toast").empty());
}

// The last argument of refused() marks the page as coming from another origin. The main label,
// which has wide rights otherwise, does not help such a page.
TEST_F(BridgeTest, PagesFromElsewhereReachNothing) {
    const std::string no_access = "this page has no access to the application";
    EXPECT_EQ(refused("main", R"({"cmd":"set_hotkey_capture_active","args":{"active":true}})", false), no_access);
    EXPECT_EQ(refused("main", R"({"op":"event:listen","args":{"event":"toast"}})", false), no_access);
    EXPECT_EQ(refused("main", R"({"op":"window:start_dragging"})", false), no_access);
    // The same answer as for well-formed messages shows that the origin is checked before the text
    // is parsed.
    EXPECT_EQ(refused("main", "not even JSON", false), no_access);
    // A refusal text alone would not prove that nothing ran, so each possible effect is checked
    // too.
    EXPECT_FALSE(capture_flag());
    EXPECT_TRUE(router->listeners_of("toast").empty());
    EXPECT_TRUE(window_ops().empty());
}

TEST_F(BridgeTest, MalformedMessagesAreRefusedWithAReason) {
    struct Case {
        const char* message;
        const char* contains;
    };
    // Messages that could be read in two ways are refused, not resolved: "cmd" together with "op",
    // and a repeated "cmd", where keeping the first would run get_settings and keeping the last
    // sign_out. A wrong type is reported apart from a missing key, so {"op":null} is told that
    // "op" must be a string.
    const std::vector<Case> cases = {
        {"", "not valid JSON"},
        {"{\"cmd\":", "not valid JSON"},
        {"[\"get_settings\"]", "must be a JSON object"},
        {"\"get_settings\"", "must be a JSON object"},
        {"{}", "neither a command"},
        {R"({"args":{}})", "neither a command"},
        {R"({"cmd":"get_settings","op":"app:name"})", "both a command"},
        {R"({"cmd":5})", "\"cmd\" must be a string"},
        {R"({"op":null})", "\"op\" must be a string"},
        {R"({"cmd":"get_settings","args":[]})", "\"args\" must be an object"},
        {R"({"op":"app:name","args":"x"})", "\"args\" must be an object"},
        {R"({"cmd":"get_settings","cmd":"sign_out"})", "\"cmd\" more than once"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(refused("main", c.message).find(c.contains), std::string::npos) << c.message;
    }
}

TEST_F(BridgeTest, RefusedOperationsNameTheOperationAndRunNothing) {
    struct Case {
        const char* label;
        const char* message;
        const char* error;
    };
    // Rights go by the exact label: "overlay-2" may not listen to events, although "overlay" may.
    // The full error text is compared, so both the operation and the window have to be named.
    const std::vector<Case> cases = {
        {"main", R"({"op":"window:hide"})", "window:hide not allowed for the window \"main\""},
        {"main", R"({"op":"window:show"})", "window:show not allowed for the window \"main\""},
        {"main", R"({"op":"window:set_focus"})", "window:set_focus not allowed for the window \"main\""},
        {"overlay", R"({"op":"window:hide"})", "window:hide not allowed for the window \"overlay\""},
        {"fixup", R"({"op":"window:show"})", "window:show not allowed for the window \"fixup\""},
        {"fixup", R"({"op":"window:start_dragging"})", "window:start_dragging not allowed for the window \"fixup\""},
        {"captions", R"({"op":"window:set_focus"})", "window:set_focus not allowed for the window \"captions\""},
        {"overlay-2", R"({"op":"event:listen","args":{"event":"toast"}})",
         "event:listen not allowed for the window \"overlay-2\""},
        {"main", R"({"op":"global_shortcut:register","args":{"shortcut":"Ctrl+A"}})",
         "global_shortcut:register not allowed for the window \"main\""},
        {"fixup", R"({"op":"dialog:message","args":{"message":"hi"}})",
         "dialog:message not allowed for the window \"fixup\""},
        // Refused before its arguments are looked at.
        {"overlay-2", R"({"op":"event:listen","args":{"event":5}})",
         "event:listen not allowed for the window \"overlay-2\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refused(c.label, c.message), c.error) << c.label << " " << c.message;
    }
    // The window, event and dialog fakes must all be untouched after the whole list, so the
    // permission check has to come before any work.
    EXPECT_TRUE(window_ops().empty());
    EXPECT_TRUE(router->listeners_of("toast").empty());
    EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(BridgeTest, AListeningPageReceivesWhatIsEmittedAndOthersDoNot) {
    // The reply is the subscription's id as JSON text, which can be pasted unchanged into the
    // "unlisten" messages further down.
    const std::string main_id = ok("main", R"({"op":"event:listen","args":{"event":"toast"}})");
    ok("fixup", R"({"op":"event:listen","args":{"event":"fixup://event"}})");
    ok("captions", R"({"op":"event:listen","args":{"event":"fixup://event"}})");
    EXPECT_FALSE(main_id.empty());

    // The sender need not be a listener. The two pages subscribed to the other event receive
    // nothing.
    ok("overlay", R"({"op":"event:emit","args":{"event":"toast","payload":{"text":"hi","n":1}}})");
    EXPECT_EQ(deliveries(), (std::vector<std::string>{R"(main toast {"text":"hi","n":1})"}));
    // Empties the record so that the next comparison covers only what follows.
    sink->clear();

    // emit_to reaches the target only, and only when it listens.
    ok("main", R"({"op":"event:emit_to","args":{"target":"fixup","event":"fixup://event","payload":"x"}})");
    // Main is not subscribed to this event, so being named as the target brings it nothing.
    // Captions is subscribed but was not the target of the call before, so the list below has a
    // single line.
    ok("main", R"({"op":"event:emit_to","args":{"target":"main","event":"fixup://event"}})");
    EXPECT_EQ(deliveries(), (std::vector<std::string>{R"(fixup fixup://event "x")"}));
    sink->clear();

    // Another page cannot end main's subscription; main can.
    ok("fixup", R"({"op":"event:unlisten","args":{"event":"toast","id":)" + main_id + "}}");
    EXPECT_EQ(router->listeners_of("toast"), (std::vector<std::string>{"main"}));
    ok("main", R"({"op":"event:unlisten","args":{"event":"toast","id":)" + main_id + "}}");
    EXPECT_TRUE(router->listeners_of("toast").empty());
    // With no subscription left the call still succeeds and delivers nothing. It also shows that
    // "payload" may be left out.
    ok("main", R"({"op":"event:emit","args":{"event":"toast"}})");
    EXPECT_TRUE(deliveries().empty());
}

TEST_F(BridgeTest, APageCannotReachTheInProcessListeners) {
    int presses = 0;
    // This listener is registered in the application itself, under the same name the page uses
    // below.
    app->listen("capslock://press", [&] { ++presses; });
    ok("main", R"({"op":"event:listen","args":{"event":"capslock://press"}})");
    ok("main", R"({"op":"event:emit","args":{"event":"capslock://press"}})");
    ok("main", R"({"op":"event:emit_to","args":{"target":"main","event":"capslock://press"}})");
    EXPECT_EQ(presses, 0);
    // One delivery for each of the two page emits. They do reach the subscribed page, so the zero
    // above comes from keeping the two kinds of listener apart and not from dropped events.
    EXPECT_EQ(deliveries().size(), 2u);
    // The core's own emit still reaches the listener.
    EXPECT_TRUE(app->emit("capslock://press", nullptr).ok());
    EXPECT_EQ(presses, 1);
}

TEST_F(BridgeTest, EventOperationsCheckTheirArguments) {
    struct Case {
        const char* message;
        const char* error;
    };
    // A key that is absent and a key of the wrong type get different errors, and null counts as
    // the wrong type here. An id must be a non-negative number, so both -1 and the string "1" are
    // refused. Some rows give only the start of the error, which is why the loop searches instead
    // of comparing.
    const std::vector<Case> cases = {
        {R"({"op":"event:listen"})", "operation event:listen missing required key event"},
        {R"({"op":"event:listen","args":{"event":null}})",
         "invalid args `event` for operation `event:listen`: invalid type: null, expected a string"},
        {R"({"op":"event:unlisten","args":{"event":"toast"}})", "operation event:unlisten missing required key id"},
        {R"({"op":"event:unlisten","args":{"event":"toast","id":-1}})", "invalid args `id`"},
        {R"({"op":"event:unlisten","args":{"event":"toast","id":"1"}})", "invalid args `id`"},
        {R"({"op":"event:emit","args":{"payload":1}})", "operation event:emit missing required key event"},
        {R"({"op":"event:emit_to","args":{"event":"toast"}})", "operation event:emit_to missing required key target"},
        {R"({"op":"event:emit_to","args":{"target":["main"],"event":"toast"}})", "invalid args `target`"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(refused("main", c.message).find(c.error), std::string::npos) << c.message;
    }
    // The failed emits must stop at their arguments and send nothing on.
    EXPECT_TRUE(deliveries().empty());
}

TEST_F(BridgeTest, WindowOperationsActOnTheCallingWindowOnly) {
    // The window comes from the call's own label, and a "label" among the arguments is ignored.
    // Here main is dragged although the message names fixup.
    EXPECT_EQ(ok("main", R"({"op":"window:start_dragging","args":{"label":"fixup"}})"), "null");
    EXPECT_EQ(ok("overlay", R"({"op":"window:toggle_maximize"})"), "null");
    EXPECT_EQ(ok("captions", R"({"op":"window:show","args":{"label":"main"}})"), "null");
    EXPECT_EQ(ok("captions", R"({"op":"window:hide"})"), "null");
    EXPECT_EQ(ok("fixup", R"({"op":"window:hide","args":{"label":"main"}})"), "null");
    // Each line pairs an operation with the window that sent it, in sending order.
    EXPECT_EQ(window_ops(), (std::vector<std::string>{"start_dragging main", "toggle_maximize overlay",
                                                      "show captions", "hide captions", "hide fixup"}));
    // Fixup's last message asked to hide main; it hid fixup.
    EXPECT_TRUE(windows.window("main")->visible);

    // Makes the next hide of this window fail, to show that the window system's own message
    // reaches the page unchanged.
    windows.fail("hide", "fixup", "the window is gone");
    EXPECT_EQ(refused("fixup", R"({"op":"window:hide"})"), "the window is gone");
}

TEST_F(BridgeTest, MessageDialogAnswersTheButtonChosen) {
    // The button the fake will report as pressed. The page gets it as a JSON string, quotes
    // included.
    dialogs.button = "Yes";
    EXPECT_EQ(ok("main", R"({"op":"dialog:message","args":{"title":"Forget","message":"Forget \"x\"?",)"
                         R"("kind":"warning","buttons":"YesNo"}})"),
              "\"Yes\"");
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].title, "Forget");
    EXPECT_EQ(dialogs.messages[0].text, "Forget \"x\"?");
    EXPECT_EQ(dialogs.messages[0].kind, platform::MessageKind::Warning);
    EXPECT_EQ(dialogs.messages[0].buttons, platform::MessageButtons::YesNo);

    dialogs.button = "Ok";
    // Only "message" is required. A null title counts as left out and becomes empty, and the
    // defaults are an information dialog with one Ok button. This differs from the event name
    // above, where null is an error.
    EXPECT_EQ(ok("overlay", R"({"op":"dialog:message","args":{"message":"Done","title":null}})"), "\"Ok\"");
    ASSERT_EQ(dialogs.messages.size(), 2u);
    EXPECT_EQ(dialogs.messages[1].title, "");
    EXPECT_EQ(dialogs.messages[1].kind, platform::MessageKind::Info);
    EXPECT_EQ(dialogs.messages[1].buttons, platform::MessageButtons::Ok);

    // An unknown kind or set of buttons is refused by name and not replaced by the default.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"op":"dialog:message","args":{"title":"t"}})", "missing required key message"},
        {R"({"op":"dialog:message","args":{"message":1}})", "invalid args `message`"},
        {R"({"op":"dialog:message","args":{"message":"m","kind":"fatal"}})", "unknown kind \"fatal\""},
        {R"({"op":"dialog:message","args":{"message":"m","buttons":"YesPlease"}})", "unknown buttons \"YesPlease\""},
        {R"({"op":"dialog:message","args":{"message":"m","buttons":true}})", "invalid args `buttons`"},
    };
    for (const auto& [message, error] : bad) {
        EXPECT_NE(refused("main", message).find(error), std::string::npos) << message;
    }
    // Still the two dialogs from before: bad arguments are found before anything is shown to the
    // user.
    EXPECT_EQ(dialogs.messages.size(), 2u);
}

TEST_F(BridgeTest, FileDialogsAnswerPathsOrNull) {
    // What the fake will answer as the user's choice.
    dialogs.open_paths = std::vector<std::string>{"/home/u/models"};
    // Without "multiple" the answer is one JSON string; with it, as further down, an array, in
    // which the quotes inside a path are escaped.
    EXPECT_EQ(ok("main", R"({"op":"dialog:open","args":{"directory":true,"title":"Pick","defaultPath":"/home/u"}})"),
              "\"/home/u/models\"");
    ASSERT_EQ(dialogs.opens.size(), 1u);
    EXPECT_TRUE(dialogs.opens[0].directory);
    EXPECT_FALSE(dialogs.opens[0].multiple);
    EXPECT_EQ(dialogs.opens[0].title, "Pick");
    EXPECT_EQ(dialogs.opens[0].default_path, "/home/u");

    dialogs.open_paths = std::vector<std::string>{"/a.wav", "/b \"c\".wav"};
    EXPECT_EQ(ok("main", R"({"op":"dialog:open","args":{"multiple":true,)"
                         R"("filters":[{"name":"Audio","extensions":["wav","mp3"]}]}})"),
              R"(["/a.wav","/b \"c\".wav"])");
    ASSERT_EQ(dialogs.opens.size(), 2u);
    ASSERT_EQ(dialogs.opens[1].filters.size(), 1u);
    EXPECT_EQ(dialogs.opens[1].filters[0].name, "Audio");
    EXPECT_EQ(dialogs.opens[1].filters[0].extensions, (std::vector<std::string>{"wav", "mp3"}));

    // No paths at all stands for a dialog closed without a choice. The answer is then null even
    // with "multiple", not an empty array, so pages have one case to test for.
    dialogs.open_paths.reset();
    EXPECT_EQ(ok("main", R"({"op":"dialog:open"})"), "null");
    EXPECT_EQ(ok("main", R"({"op":"dialog:open","args":{"multiple":true}})"), "null");

    dialogs.save_path = "/tmp/out.txt";
    EXPECT_EQ(ok("main", R"({"op":"dialog:save","args":{"defaultPath":"out.txt"}})"), "\"/tmp/out.txt\"");
    dialogs.save_path.reset();
    EXPECT_EQ(ok("main", R"({"op":"dialog:save"})"), "null");

    // Each row breaks one type: a string for a boolean, an object for the list of filters, a
    // filter without extensions, an extension that is a number, and a path that is a number.
    for (const char* message : {R"({"op":"dialog:open","args":{"multiple":"yes"}})",
                                R"({"op":"dialog:open","args":{"filters":{"name":"x"}}})",
                                R"({"op":"dialog:open","args":{"filters":[{"name":"x"}]}})",
                                R"({"op":"dialog:open","args":{"filters":[{"name":"x","extensions":[1]}]}})",
                                R"({"op":"dialog:save","args":{"defaultPath":7}})"}) {
        EXPECT_FALSE(call("main", message).ok()) << message;
    }
    // Four opens, two with a choice and two without, and two saves. None of the malformed requests
    // added to them.
    EXPECT_EQ(dialogs.opens.size(), 4u);
    EXPECT_EQ(dialogs.saves.size(), 2u);
}

TEST_F(BridgeTest, ApplicationInformationAndUnavailableOperations) {
    // Text answers are JSON strings, and a value the shell does not have is null.
    EXPECT_EQ(ok("main", R"({"op":"app:name"})"), "\"quorvel\"");
    EXPECT_EQ(ok("main", R"({"op":"app:version"})"), "\"0.1.1\"");
    EXPECT_EQ(ok("overlay", R"({"op":"app:identifier"})"), "\"com.quorvel.app\"");
    EXPECT_EQ(ok("main", R"({"op":"app:shell_version"})"), "\"0.1.1\"");
    EXPECT_EQ(ok("main", R"({"op":"app:bundle_type"})"), "null");
    // These two are granted to main but have no implementation, so the error differs from a
    // refusal. The permission check comes first; a window without the grant does not learn whether
    // the operation exists.
    EXPECT_EQ(refused("main", R"({"op":"menu:new"})"), "menu:new is not available in this shell");
    EXPECT_EQ(refused("main", R"({"op":"window:is_maximized"})"), "window:is_maximized is not available in this shell");
    // Granted to nobody: refused, not "unavailable".
    EXPECT_EQ(refused("fixup", R"({"op":"app:name"})"), "app:name not allowed for the window \"fixup\"");
}

TEST_F(BridgeTest, ANewDocumentEndsThePagesSubscriptionsAndTheShortcutCapture) {
    ok("main", R"({"op":"event:listen","args":{"event":"toast"}})");
    ok("fixup", R"({"op":"event:listen","args":{"event":"toast"}})");
    // Registers real shortcuts first, so that the capture has something to release and its end
    // something to restore.
    ASSERT_TRUE(env.hotkeys->register_hotkeys(app, *rig.state));
    // A copy for the comparisons below. They require the same shortcuts in the same order, not
    // just some registration.
    const std::vector<std::string> registered = shortcuts->registered();
    ASSERT_FALSE(registered.empty());
    ok("main", R"({"cmd":"set_hotkey_capture_active","args":{"active":true}})");
    ASSERT_TRUE(capture_flag());
    EXPECT_TRUE(shortcuts->registered().empty()) << "the page gets every key during a capture";

    // Only the page that loads loses its subscriptions. The new document has none of the old one's
    // handlers, so leaving them would send events to nobody.
    bridge.page_load_started("fixup");
    EXPECT_EQ(router->listeners_of("toast"), (std::vector<std::string>{"main"}));
    EXPECT_TRUE(capture_flag()) << "only the main page's reload ends a capture";

    // For the main page the same call also ends the capture: the document that would have switched
    // it off is gone, and the shortcuts would stay released.
    bridge.page_load_started("main");
    EXPECT_TRUE(router->listeners_of("toast").empty());
    EXPECT_FALSE(capture_flag());
    EXPECT_EQ(shortcuts->registered(), registered);

    // A closed main window ends it too.
    ok("main", R"({"cmd":"set_hotkey_capture_active","args":{"active":true}})");
    // Here the capture is ended directly, without a page load, and with the same result: the flag
    // is cleared and the shortcuts are back.
    bridge.end_shortcut_capture();
    EXPECT_FALSE(capture_flag());
    EXPECT_EQ(shortcuts->registered(), registered);
}

// The main page's web process gone mid-capture (crashed, killed): no page
// is left to end the capture, so the shell does, and the shortcuts work.
TEST_F(BridgeTest, AMainPageWhoseProcessIsGoneEndsTheCapture) {
    ASSERT_TRUE(env.hotkeys->register_hotkeys(app, *rig.state));
    const std::vector<std::string> registered = shortcuts->registered();
    ASSERT_FALSE(registered.empty());
    ok("main", R"({"cmd":"set_hotkey_capture_active","args":{"active":true}})");
    // The shortcuts are released during the capture, so finding them again at the end proves a
    // restore.
    ASSERT_TRUE(shortcuts->registered().empty());

    bridge.page_process_gone("overlay");
    EXPECT_TRUE(capture_flag()) << "only the main page runs a capture";
    bridge.page_process_gone("main");
    EXPECT_FALSE(capture_flag());
    EXPECT_EQ(shortcuts->registered(), registered);
}

// What the shell sees of a capture that the page cannot: while the main
// page captures, the page is told and the shell keeps the focus or the key;
// otherwise nothing is said and the focus loss or key goes on as usual.
TEST_F(BridgeTest, TheCapturingMainPageHearsOfGrabbedCombinationsAndUnexpressibleModifiers) {
    ok("main", R"({"op":"event:listen","args":{"event":"shortcut-capture://held-elsewhere"}})");
    ok("main", R"({"op":"event:listen","args":{"event":"shortcut-capture://unexpressible-modifier"}})");
    // Overlay listens to the same event, yet the list at the end has lines for main only: these
    // events go to the capturing page and are not broadcast.
    ok("overlay", R"({"op":"event:listen","args":{"event":"shortcut-capture://held-elsewhere"}})");

    // The held modifier is looked up only while a capture runs.
    int lookups = 0;
    // Makes a lookup that counts its calls, so a test can tell "not asked" from "asked and found
    // nothing".
    auto modifier = [&lookups](std::string name) {
        return [&lookups, name] {
            ++lookups;
            return name;
        };
    };
    // No capture: an ordinary focus loss and an ordinary key.
    EXPECT_FALSE(bridge.focus_taken_by_grab("main", std::string("CmdOrCtrl+Alt+KeyJ")));
    EXPECT_FALSE(bridge.key_with_unexpressible_modifier("main", modifier("Super")));
    EXPECT_TRUE(deliveries().empty());
    EXPECT_EQ(lookups, 0);

    ok("main", R"({"cmd":"set_hotkey_capture_active","args":{"active":true}})");
    // A capture is running now, but these windows are not the one running it. The lookup is not
    // called for them either, as the count shows.
    EXPECT_FALSE(bridge.focus_taken_by_grab("overlay", std::string("CmdOrCtrl+Alt+KeyJ")));
    EXPECT_FALSE(bridge.key_with_unexpressible_modifier("fixup", modifier("Super")));
    EXPECT_EQ(lookups, 0);
    // The lookup runs here and gives an empty name. The key is then an ordinary one and the page
    // hears nothing.
    EXPECT_FALSE(bridge.key_with_unexpressible_modifier("main", modifier(""))) << "no such modifier held";
    EXPECT_TRUE(bridge.focus_taken_by_grab("main", std::string("CmdOrCtrl+Alt+KeyJ")));
    // When the combination is not known the page is still told, with null as the accelerator.
    EXPECT_TRUE(bridge.focus_taken_by_grab("main", std::nullopt));
    EXPECT_TRUE(bridge.key_with_unexpressible_modifier("main", modifier("AltGr")));
    // One line for each of the three calls that returned true, in order.
    EXPECT_EQ(deliveries(),
              (std::vector<std::string>{
                  R"(main shortcut-capture://held-elsewhere {"accelerator":"CmdOrCtrl+Alt+KeyJ"})",
                  R"(main shortcut-capture://held-elsewhere {"accelerator":null})",
                  R"(main shortcut-capture://unexpressible-modifier {"modifier":"AltGr"})",
              }));
    // Telling the page does not end the capture; the user can go on to try another combination.
    EXPECT_TRUE(capture_flag()) << "the capture goes on";
}

// A layout with fixed answers that remembers which positions it was asked for. The request is
// recorded before the failure check, so it can be inspected in either case.
class StubLayout final : public platform::KeyboardLayout {
public:
    Result<std::map<std::string, std::string>> key_labels(const std::vector<std::string>& positions) override {
        asked = positions;
        if (failure) {
            return make_error(*failure);
        }
        // Two positions suffice: on this layout the Semicolon key types U+00D6, written here in
        // UTF-8, and KeyZ types Y.
        return std::map<std::string, std::string>{{"Semicolon", "\xC3\x96"}, {"KeyZ", "Y"}};
    }
    std::vector<std::string> asked;
    std::optional<std::string> failure;
};

TEST_F(BridgeTest, TheMainPageReadsWhatTheKeysOfTheLayoutType) {
    // A bridge starts without a layout and refuses the operation with a reason. Setting one later
    // takes effect on the same bridge.
    EXPECT_EQ(refused("main", R"({"op":"keyboard:key_labels"})"), "The keyboard layout is not known to this shell");
    auto layout = std::make_shared<StubLayout>();
    bridge.set_keyboard_layout(layout);
    // The labels come back as one object with its keys sorted, so KeyZ precedes Semicolon.
    // Positions the layout gave no label for are left out.
    EXPECT_EQ(ok("main", R"({"op":"keyboard:key_labels"})"), "{\"KeyZ\":\"Y\",\"Semicolon\":\"\xC3\x96\"}");
    // Every position a shortcut can end with whose character depends on the layout.
    for (const char* position : {"KeyA", "Digit7", "Semicolon", "Quote", "Backquote", "Slash"}) {
        EXPECT_NE(std::find(layout->asked.begin(), layout->asked.end(), position), layout->asked.end()) << position;
    }
    // Space types the same on each layout, so it is not asked for.
    EXPECT_EQ(std::find(layout->asked.begin(), layout->asked.end(), "Space"), layout->asked.end());
    layout->failure = "no X display";
    EXPECT_EQ(refused("main", R"({"op":"keyboard:key_labels"})"), "no X display");
    // The layout is still set to fail here, so getting the permission error shows that the grant
    // is checked before the layout is asked.
    EXPECT_EQ(refused("fixup", R"({"op":"keyboard:key_labels"})"), "keyboard:key_labels not allowed for the window \"fixup\"");
}

}  // namespace
