// Toasts outside the main window: the notification body a message becomes,
// and which toasts reach the desktop's notification service (unless the main
// window is on screen and the active window), through the running program's
// event handle.
#include "shell/toast_relay.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fake/fake_notifications.hpp"
#include "platform/fake/fake_shell.hpp"
#include "recorder/watcher.hpp"
#include "shell/events.hpp"
#include "util/text.hpp"

namespace quorvel::shell {
namespace {

using Shown = platform::FakeNotifications::Shown;
// U+2026: three bytes, but one character, and it counts as one against the limit.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(NotificationBody, ShortensAndFlattensTheMessage) {
    struct Case {
        const char* name;
        std::string text;
        // Counts characters, not bytes, and includes the ellipsis.
        std::size_t max_chars;
        std::string body;
    };
    // Characters of different widths expose any counting or cutting by bytes: four of these are 8
    // bytes but 4 characters, so a limit of 3 keeps two and adds the ellipsis.
    const std::string e_acute = "\xC3\xA9";        // 2 bytes
    const std::string snowman = "\xE2\x98\x83";    // 3 bytes
    const std::string face = "\xF0\x9F\x98\x80";   // 4 bytes
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    // White space is flattened before the length is judged. A text over the limit keeps one
    // character less than the limit, to leave room for the ellipsis: "abcdef" at 5 becomes "abcd"
    // plus the ellipsis. "abc def" at 5 would keep "abc " with its blank, which is dropped, so the
    // body has only 4 characters. A broken sequence gives one U+FFFD for each stray byte, hence
    // two after "snow ".
    const std::vector<Case> cases = {
        {"a short message stays", "Cloud network error: timed out", 300, "Cloud network error: timed out"},
        {"line breaks and indentation become single spaces", "  a\n\n\t b  \r\n c ", 300, "a b c"},
        {"exactly the limit stays whole", "abcde", 5, "abcde"},
        {"one over the limit is cut with an ellipsis", "abcdef", 5, "abcd" + kEllipsis},
        {"no space before the ellipsis", "abc def", 5, "abc" + kEllipsis},
        {"cut between two-byte characters", e_acute + e_acute + e_acute + e_acute, 3, e_acute + e_acute + kEllipsis},
        {"cut between four-byte characters", face + snowman + face + snowman, 3, face + snowman + kEllipsis},
        {"a limit of one keeps only the ellipsis", "abc", 1, kEllipsis},
        {"blank text gives an empty body", " \n\t ", 300, ""},
        {"Latin-1 letters become U+FFFD", "Erreur: caf\xE9 ferm\xE9", 300,
         "Erreur: caf" + replacement + " ferm" + replacement},
        {"a cut UTF-8 sequence becomes U+FFFD", "snow \xE2\x98", 300, "snow " + replacement + replacement},
        {"a Latin-1 text is cut after the replacement", "\xE9\xE9\xE9\xE9", 3,
         replacement + replacement + kEllipsis},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(notification_body(c.text, c.max_chars), c.body) << c.name;
    }
}

TEST(NotificationBody, AServiceErrorPageFitsTheDefaultLimit) {
    // Long, indented, full of line breaks and with a three-byte dash in each paragraph, so
    // flattening, counting and cutting all have to work on one text.
    std::string page = "Cloud transcription failed (500): <html>\n<head><title>500</title></head>\n<body>\n";
    for (int i = 0; i < 2000; ++i) {
        page += "  <p>Internal Server Error \xE2\x80\x94 please try again later</p>\n";
    }
    page += "</body></html>";
    const std::string body = notification_body(page);
    EXPECT_TRUE(text::is_valid_utf8(body));
    // Exactly the limit and not merely below it, because the cut does not fall behind a blank
    // here; if it did, the body would be shorter by one.
    EXPECT_EQ(text::char_count(body), kNotificationBodyChars);
    // The line break and the two blanks of indentation before the first paragraph have shrunk to
    // one space.
    EXPECT_TRUE(body.starts_with("Cloud transcription failed (500): <html> <head><title>500</title></head> <body> <p>"));
    EXPECT_TRUE(body.ends_with(kEllipsis));
    EXPECT_EQ(body.find('\n'), std::string::npos);
}

// The relay shares the fake with the test, which reads from it what was shown. The order of the
// members matters: they are initialised as declared, and the relay's initialiser reads
// notifications, so that one must come first.
struct Relay {
    std::shared_ptr<platform::FakeNotifications> notifications = std::make_shared<platform::FakeNotifications>();
    ToastRelay relay{notifications};
};

// A message about a dictation reaches the user where they are: in the main
// window only while it is on screen and the active window; otherwise (hidden
// to the tray, minimised, or open behind the application the user dictates
// into) also as a notification.
TEST(ToastRelay, NotifiesUnlessTheMainWindowIsOnScreenAndActive) {
    struct Case {
        const char* name;
        // Replayed one after the other on a fresh relay, as the window would report its changes.
        std::vector<std::pair<const char*, bool>> told;  // "visible" or "active", in order
        bool notified;
    };
    // The window counts as in use only while both flags are true, and both begin as false. The
    // order of the reports makes no difference. In the minimised row "active" is still true at the
    // end, and the lost "visible" alone is enough to notify.
    const std::vector<Case> cases = {
        {"nothing told yet (start-up, a login start)", {}, true},
        {"on screen and active", {{"visible", true}, {"active", true}}, false},
        {"active told before on screen", {{"active", true}, {"visible", true}}, false},
        {"on screen, behind the application dictated into", {{"visible", true}}, true},
        {"on screen, then another window became active", {{"visible", true}, {"active", true}, {"active", false}},
         true},
        {"covered, then active again", {{"visible", true}, {"active", false}, {"active", true}}, false},
        {"minimised while active (no focus change heard)", {{"visible", true}, {"active", true}, {"visible", false}},
         true},
        {"hidden to the tray", {{"visible", true}, {"active", true}, {"active", false}, {"visible", false}}, true},
        {"shown again from the tray", {{"visible", false}, {"visible", true}, {"active", true}}, false},
    };
    for (const Case& c : cases) {
        Relay r;
        for (const auto& [what, value] : c.told) {
            // Compared as a string_view, since comparing two char pointers would look at addresses
            // and not at the text.
            if (std::string_view(what) == "visible") {
                r.relay.set_main_visible(value);
            } else {
                r.relay.set_main_active(value);
            }
        }
        // The relay's own answer has to agree with what it does with the toast next.
        EXPECT_EQ(r.relay.main_in_use(), !c.notified) << c.name;
        r.relay.on_toast("A key was still held down, so the text was not pasted. It is on the clipboard: paste it "
                         "with Ctrl+V.");
        // Title and body are both checked, and the whole list is compared, so a second
        // notification for one toast would fail too.
        const auto expected =
            c.notified ? std::vector<Shown>{{"quorvel", "A key was still held down, so the text was not pasted. It "
                                                         "is on the clipboard: paste it with Ctrl+V."}}
                       : std::vector<Shown>{};
        EXPECT_EQ(r.notifications->shown(), expected) << c.name;
    }
}

// The window's state is read at each toast: a covered window notifies, the
// same window brought to the front does not.
TEST(ToastRelay, EachToastFollowsTheWindowAsItIsThen) {
    // Four toasts, three notifications: the first comes before any report, the second while both
    // flags are true and is held back, the third after focus is lost, the fourth after hiding.
    // Toasts held back are not delivered later.
    Relay r;
    r.relay.on_toast("Cloud network error: connection refused");
    r.relay.set_main_visible(true);
    r.relay.set_main_active(true);
    r.relay.on_toast("Copied to clipboard");
    r.relay.set_main_active(false);
    r.relay.on_toast("Dictation did not start: Microphone 'usb' not found");
    r.relay.set_main_visible(false);
    r.relay.on_toast("Cloud clip too long: 327.4s (max 28s)");
    EXPECT_EQ(r.notifications->shown(), (std::vector<Shown>{
                                            {"quorvel", "Cloud network error: connection refused"},
                                            {"quorvel", "Dictation did not start: Microphone 'usb' not found"},
                                            {"quorvel", "Cloud clip too long: 327.4s (max 28s)"},
                                        }));
}

// The learning watcher's message that it cannot read an application's field
// is about learning, not about the dictation just made: the main window shows
// it, the desktop does not. A message that only looks like it goes out.
TEST(ToastRelay, TheLearningWatchersGiveUpMessageStaysInTheMainWindow) {
    Relay r;
    // Built with the watcher's own function, so the test follows its wording. The window is not in
    // use here, which means these two are held back for their text alone. The second name contains
    // a full stop, which must not confuse the recognition.
    r.relay.on_toast(auto_learn_unreadable_toast("Slack"));
    r.relay.on_toast(auto_learn_unreadable_toast("a.out"));
    r.relay.on_toast("Auto-learn can't read text in Slack.");
    EXPECT_EQ(r.notifications->shown(), (std::vector<Shown>{{"quorvel", "Auto-learn can't read text in Slack."}}));
}

// Unlike on_toast, tell does not look at the window's flags; it shares only the shortening and
// flattening of the text.
TEST(ToastRelay, AToldMessageNotifiesWhetherTheMainWindowIsInUseOrNot) {
    Relay r;
    const std::string long_notice = "Your settings could not be read " + std::string(400, 'x');
    r.relay.tell("Settings were reset.");
    r.relay.set_main_visible(true);
    r.relay.set_main_active(true);
    r.relay.tell("  the  old file\nis kept  ");
    r.relay.tell(long_notice);
    // Flattens to nothing, so the four calls leave three entries.
    r.relay.tell(" \n ");
    EXPECT_EQ(r.notifications->shown(), (std::vector<Shown>{
                                            {"quorvel", "Settings were reset."},
                                            {"quorvel", "the old file is kept"},
                                            {"quorvel", notification_body(long_notice)},
                                        }));

    // A session without a notification service passes a null pointer, and tell has to return
    // normally. There is nothing to compare; the test only has to get past the call.
    ToastRelay without_service(nullptr);
    without_service.tell("nowhere to go");
}

// Whoever tells a message hears whether a notification service showed it,
// so that a session without one can show it elsewhere.
TEST(ToastRelay, AToldMessageAnswersWhetherAServiceShowedIt) {
    struct Case {
        const char* name;
        bool relay_has_service;
        bool service_answers;
        std::string text;
        // A list and not a single bool, to tell "not called" apart from "called with false" and to
        // catch a second call. Blank text is expected to give no answer at all.
        std::vector<bool> heard;
    };
    const std::vector<Case> cases = {
        {"a service showed it", true, true, "Settings were reset.", {true}},
        {"the service is not there", true, false, "Settings were reset.", {false}},
        {"no notification service at all", false, false, "Settings were reset.", {false}},
        {"a blank text is not told", true, true, " \n ", {}},
    };
    for (const Case& c : cases) {
        auto notifications = std::make_shared<platform::FakeNotifications>();
        // The fake takes the opposite sense, hence the negation. In the row without a service it
        // has no effect, as the relay does not get this object.
        notifications->set_unavailable(!c.service_answers);
        ToastRelay relay(c.relay_has_service ? notifications : nullptr);
        std::vector<bool> heard;
        // The answer must come before tell returns: the list is read on the next line, and the
        // lambda refers to a local that ends with the loop body.
        relay.tell(c.text, [&heard](bool shown) { heard.push_back(shown); });
        EXPECT_EQ(heard, c.heard) << c.name;
    }
}

TEST(ToastRelay, PayloadsThatShowNothingOnThePageNotifyNothing) {
    Relay r;
    // on_toast receives JSON, so it has to look at the type before reading text. Blank strings,
    // null, a number and an object are all no message, even when the object has text under a key.
    // The window is not in use, so a real message would notify.
    for (const nlohmann::ordered_json& payload :
         {nlohmann::ordered_json(""), nlohmann::ordered_json("  \n "), nlohmann::ordered_json(nullptr),
          nlohmann::ordered_json(7), nlohmann::ordered_json{{"text", "x"}}}) {
        r.relay.on_toast(payload);
    }
    EXPECT_EQ(r.notifications->shown(), std::vector<Shown>{});
}

TEST(ToastRelay, ALongMessageIsCutInTheNotificationOnly) {
    Relay r;
    // One emit has two receivers here: the page, reached through the router and the sink, and the
    // relay, which listens on the application handle.
    auto router = std::make_shared<EventRouter>();
    auto sink = std::make_shared<platform::FakePageSink>();
    ShellAppHandle app(sink, router);
    // The page is registered for "toast" alone, so the "recording-state" event further down must
    // not add a delivery.
    router->listen("main", "toast");
    // Refers to r without owning it; r is declared before app and therefore outlives the listener.
    app.listen_with_payload("toast", [&r](const nlohmann::ordered_json& payload) { r.relay.on_toast(payload); });

    const std::string long_error = "Cloud transcription failed (500): " + std::string(1000, 'x');
    ASSERT_TRUE(app.emit("toast", long_error));
    // A second event under another name: if it reached the relay or the page, the counts of 1
    // below would be wrong.
    ASSERT_TRUE(app.emit("recording-state", "Ready"));

    const auto shown = r.notifications->shown();
    ASSERT_EQ(shown.size(), 1u);
    // The relay shortens its own text only, giving the same body as a direct call with the default
    // limit.
    EXPECT_EQ(shown[0].body, notification_body(long_error));
    EXPECT_EQ(text::char_count(shown[0].body), kNotificationBodyChars);
    // The page receives the whole text.
    const auto delivered = sink->deliveries();
    ASSERT_EQ(delivered.size(), 1u);
    // The payload is JSON text, so the expected value is the dumped string with its quotes, at
    // full length.
    EXPECT_EQ(delivered[0].payload_json, nlohmann::ordered_json(long_error).dump());
}

}  // namespace
}  // namespace quorvel::shell
